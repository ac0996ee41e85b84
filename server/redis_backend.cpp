// Several server processes behind one load balancer share their hosts
// through Redis:
//   <prefix>idkey          the key of the secret hash, the same for every process
//   <prefix>dev:<hash>     device ID by keyed hash of its secret
//   <prefix>id:<id>        the hash an ID belongs to (so an ID is given once)
//   <prefix>host:<id>      the process the host is connected to
//   <prefix>alive:<proc>   present while that process runs (expires)
//   channel <prefix>proc:<proc>  messages for that process
#include <glib.h>

#include <cstring>
#include <ctime>

#include <hiredis/adapters/glib.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "server/backend.h"
#include "shell/log.h"

namespace qel::server {

namespace {

constexpr int kAliveSeconds = 30;
// Also how soon a Redis that lost its data (its own "alive" key with it)
// hears of this process's hosts again.
constexpr guint kAliveRefreshMs = 2000;
constexpr guint kRetryMs = 1000;

// Gives `id` to the hash unless the hash has one; refuses an ID another hash holds.
constexpr const char* kAssignScript =
    "local id = redis.call('GET', KEYS[1]) if id then return id end "
    "if redis.call('SET', ARGV[2] .. 'id:' .. ARGV[1], KEYS[1], 'NX') then "
    "redis.call('SET', KEYS[1], ARGV[1]) return ARGV[1] end return false";
// The host's process, when that process is alive.
constexpr const char* kFindScript =
    "local p = redis.call('GET', KEYS[1]) if not p then return false end "
    "if redis.call('EXISTS', ARGV[1] .. 'alive:' .. p) == 1 then return p end return false";
// Forgets the host only when this process still holds it.
constexpr const char* kReleaseScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

using Reply = std::function<void(redisReply*)>;

std::string replyText(redisReply* r) {
  if (r && (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS))
    return std::string(r->str, r->len);
  return {};
}

// A process name as serviceRandomHex(8) makes them; anything else read back
// is damage, not a process.
bool wellFormedProcess(const std::string& p) {
  return p.size() == 16 && p.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class RedisBackend final : public Backend {
 public:
  RedisBackend(const ServerConfig& config, GMainContext* ctx)
      : prefix_(config.redisPrefix), process_(serviceRandomHex(8)), ctx_(ctx) {}

  ~RedisBackend() override {
    // Freeing calls every pending callback with no reply; they only free
    // their own state then.
    stopping_ = true;
    for (GSource** src : {&alive_, &retry_}) {
      if (*src) {
        g_source_destroy(*src);
        g_source_unref(*src);
        *src = nullptr;
      }
    }
    if (cmd_) redisAsyncFree(cmd_);
    if (sub_) redisAsyncFree(sub_);
    dropSources();
  }

  Result<void> Connect(const std::string& where) {
    where_ = where;
    // The hash key is read once, synchronously, before anything is served.
    redisContext* sync = open<redisContext>(where, &redisConnect, &redisConnectUnix);
    if (!sync || sync->err) {
      std::string m = sync ? sync->errstr : "bağlanılamadı";
      if (sync) redisFree(sync);
      return fail("redis: " + m);
    }
    const std::string keyName = prefix_ + "idkey";
    const std::string fresh = serviceRandomHex(32);
    freeReplyObject(redisCommand(sync, "SET %s %s NX", keyName.c_str(), fresh.c_str()));
    auto* r = static_cast<redisReply*>(redisCommand(sync, "GET %s", keyName.c_str()));
    key_ = replyText(r);
    if (r) freeReplyObject(r);
    redisFree(sync);
    if (key_.size() != 64) return fail("redis: anahtar okunamadı");
    if (!link()) return fail("redis: bağlanılamadı");
    alive_ = g_timeout_source_new(kAliveRefreshMs);
    g_source_set_callback(
        alive_,
        [](gpointer p) -> gboolean {
          static_cast<RedisBackend*>(p)->markAlive();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(alive_, ctx_);
    return ok();
  }

  const std::string& Process() const override { return process_; }

  void AssignId(const std::string& secret, const std::string& wanted,
                std::function<void(Result<std::string>)> done) override {
    tryAssign(hmacSha256Hex(key_, secret), WellFormedId(wanted) ? wanted : RandomId(), 8,
              std::move(done));
  }

  void HostOnline(const std::string& id, std::function<void()> done) override {
    command(
        [this, id, done = std::move(done)](redisReply* r) {
          const std::string old = replyText(r);
          if (wellFormedProcess(old) && old != process_) Send(old, json{{"k", "drop"}, {"id", id}});
          done();
        },
        {"SET", prefix_ + "host:" + id, process_, "GET"});
  }

  void HostOffline(const std::string& id) override {
    command({}, {"EVAL", kReleaseScript, "1", prefix_ + "host:" + id, process_});
  }

  void FindHost(const std::string& id,
                std::function<void(std::optional<std::string>)> done) override {
    command(
        [this, done = std::move(done)](redisReply* r) {
          const std::string p = replyText(r);
          done(!wellFormedProcess(p) || p == process_ ? std::nullopt
                                                      : std::optional<std::string>(p));
        },
        {"EVAL", kFindScript, "1", prefix_ + "host:" + id, prefix_});
  }

  void Send(const std::string& process, const json& msg) override {
    command({}, {"PUBLISH", prefix_ + "proc:" + process, dumpJSON(msg)});
  }

  void SetReceiver(std::function<void(const json&)> receiver) override {
    receiver_ = std::move(receiver);
  }

  void SetReconnected(std::function<void()> reconnected) override {
    reconnected_ = std::move(reconnected);
  }

 private:
  template <typename Ctx, typename Tcp, typename Unix>
  static Ctx* open(const std::string& where, Tcp tcp, Unix unix) {
    if (!where.empty() && where[0] == '/') return unix(where.c_str());
    const auto colon = where.rfind(':');
    const std::string host = colon == std::string::npos ? where : where.substr(0, colon);
    const int port = colon == std::string::npos ? 6379 : std::atoi(where.c_str() + colon + 1);
    return tcp(host.c_str(), port);
  }

  // Sends one command, its arguments as binary-safe strings; done (if any)
  // gets the reply, or null when the connection went away first.
  void command(Reply done, const std::vector<std::string>& args) {
    if (!cmd_) {
      if (done) done(nullptr);
      return;
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* cb = new Reply(std::move(done));
    if (redisAsyncCommandArgv(
            cmd_,
            [](redisAsyncContext*, void* r, void* p) {
              auto* f = static_cast<Reply*>(p);
              if (*f) (*f)(static_cast<redisReply*>(r));
              delete f;
            },
            cb, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
      if (*cb) (*cb)(nullptr);
      delete cb;
    }
  }

  void tryAssign(const std::string& hash, const std::string& candidate, int triesLeft,
                 std::function<void(Result<std::string>)> done) {
    command(
        [this, hash, triesLeft, done = std::move(done)](redisReply* r) mutable {
          if (!r || r->type == REDIS_REPLY_ERROR) return done(fail("redis: kimlik verilemedi"));
          const std::string id = replyText(r);
          if (!id.empty() && !WellFormedId(id)) {
            logLine("sinyal sunucusu: redis'te bozuk kimlik kaydı");
            return done(fail("redis: bozuk kimlik kaydı"));
          }
          if (!id.empty()) return done(id);
          if (triesLeft <= 1) return done(fail("redis: boş kimlik bulunamadı"));
          tryAssign(hash, RandomId(), triesLeft - 1, std::move(done));
        },
        {"EVAL", kAssignScript, "1", prefix_ + "dev:" + hash, candidate, prefix_});
  }

  // Renews this process's "alive" key. Found missing while linked, Redis
  // lost its data: the shared key and this process's hosts are written again.
  void markAlive() {
    command(
        [this](redisReply* r) {
          if (!r || r->type != REDIS_REPLY_NIL || lost_ || !cmd_) return;
          logLine("sinyal sunucusu: redis verisini yitirmiş; cihazlar yeniden bildiriliyor");
          command({}, {"SET", prefix_ + "idkey", key_, "NX"});
          if (reconnected_) reconnected_();
        },
        {"SET", prefix_ + "alive:" + process_, "1", "EX", std::to_string(kAliveSeconds), "GET"});
  }

  // Server thread: one message on this process's channel.
  static void onPublished(redisAsyncContext*, void* reply, void* p) {
    auto* self = static_cast<RedisBackend*>(p);
    auto* r = static_cast<redisReply*>(reply);
    if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 3) return;
    if (replyText(r->element[0]) != "message") return;
    auto m = parseJSON(replyText(r->element[2]));
    if (m && m->is_object() && self->receiver_) self->receiver_(*m);
  }

  // Opens the command and subscriber connections on the server's context;
  // false when either cannot even be started.
  bool link() {
    dropSources();
    cmd_ = open<redisAsyncContext>(where_, &redisAsyncConnect, &redisAsyncConnectUnix);
    sub_ = open<redisAsyncContext>(where_, &redisAsyncConnect, &redisAsyncConnectUnix);
    for (redisAsyncContext** ac : {&cmd_, &sub_}) {
      if (*ac && (*ac)->err) {
        redisAsyncFree(*ac);
        *ac = nullptr;
      }
    }
    if (!cmd_ || !sub_) {
      if (cmd_) redisAsyncFree(cmd_);
      if (sub_) redisAsyncFree(sub_);
      cmd_ = sub_ = nullptr;
      return false;
    }
    for (auto [ac, src] : {std::pair{cmd_, &cmdSrc_}, std::pair{sub_, &subSrc_}}) {
      ac->data = this;
      redisAsyncSetConnectCallback(ac, &RedisBackend::onConnected);
      redisAsyncSetDisconnectCallback(ac, &RedisBackend::onDisconnect);
      *src = redis_source_new(ac);
      g_source_attach(*src, ctx_);
    }
    const std::string channel = prefix_ + "proc:" + process_;
    redisAsyncCommand(sub_, &RedisBackend::onPublished, this, "SUBSCRIBE %s", channel.c_str());
    // A Redis that lost its data gets the shared key back from us.
    command({}, {"SET", prefix_ + "idkey", key_, "NX"});
    markAlive();
    return true;
  }

  // Sources of contexts hiredis has freed: only once it is done with them.
  void dropSources() {
    detach(cmdSrc_);
    detach(subSrc_);
  }

  // Takes a source off the main context for good, its poll entry first
  // (finalising a destroyed source that still polls is a GLib error).
  static void detach(GSource*& src) {
    if (!src) return;
    auto* rs = reinterpret_cast<RedisSource*>(src);
    if (rs->poll_fd.fd >= 0) {
      g_source_remove_poll(src, &rs->poll_fd);
      rs->poll_fd.fd = -1;
    }
    g_source_destroy(src);
    g_source_unref(src);
    src = nullptr;
  }

  // Server thread: a connection attempt ended.
  static void onConnected(const redisAsyncContext* ac, int status) {
    auto* self = static_cast<RedisBackend*>(ac->data);
    if (status != REDIS_OK) return onLost(ac);  // hiredis frees the context itself
    if (ac == self->cmd_ && self->lost_) {
      self->lost_ = false;
      logLine("sinyal sunucusu: redis bağlantısı yeniden kuruldu");
      if (self->reconnected_) self->reconnected_();
    }
  }
  // Server thread: an established connection ended.
  static void onDisconnect(const redisAsyncContext* ac, int) { onLost(ac); }

  static void onLost(const redisAsyncContext* ac) {
    auto* self = static_cast<RedisBackend*>(ac->data);
    if (ac == self->cmd_) self->cmd_ = nullptr;
    if (ac == self->sub_) self->sub_ = nullptr;
    if (self->stopping_) return;
    if (!self->lost_) logLine("sinyal sunucusu: redis bağlantısı koptu; yeniden deneniyor");
    self->lost_ = true;
    // Both links go down together and come back together. The other one's
    // source may be due in this very main-loop iteration: it is detached
    // first, so it never runs on a freed context, and the context forgets it.
    const bool otherIsCmd = self->cmd_ != nullptr;
    redisAsyncContext* other = otherIsCmd ? self->cmd_ : self->sub_;
    self->cmd_ = self->sub_ = nullptr;
    if (other) {
      other->ev = {};
      detach(otherIsCmd ? self->cmdSrc_ : self->subSrc_);
      redisAsyncFree(other);
    }
    if (!self->retry_) self->scheduleRetry();
  }

  void scheduleRetry() {
    retry_ = g_timeout_source_new(kRetryMs);
    g_source_set_callback(
        retry_,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<RedisBackend*>(p);
          g_source_unref(self->retry_);
          self->retry_ = nullptr;
          if (self->cmd_ || self->sub_) {  // the old links are still closing
            self->scheduleRetry();
            return G_SOURCE_REMOVE;
          }
          if (!self->link()) self->scheduleRetry();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(retry_, ctx_);
  }

  std::string prefix_;
  std::string process_;
  GMainContext* ctx_;
  std::string key_;
  redisAsyncContext* cmd_ = nullptr;
  redisAsyncContext* sub_ = nullptr;
  GSource* cmdSrc_ = nullptr;
  GSource* subSrc_ = nullptr;
  GSource* alive_ = nullptr;
  GSource* retry_ = nullptr;
  std::string where_;
  bool lost_ = false;  // since the last loss, no command link has come up
  bool stopping_ = false;
  std::function<void(const json&)> receiver_;
  std::function<void()> reconnected_;
};

}  // namespace

Result<std::unique_ptr<Backend>> NewRedisBackend(const ServerConfig& config, GMainContext* ctx) {
  auto b = std::make_unique<RedisBackend>(config, ctx);
  if (auto r = b->Connect(config.redis); !r) return std::unexpected(r.error());
  return std::unique_ptr<Backend>(std::move(b));
}

}  // namespace qel::server
