/*
 * Turns command-line arguments into a ServerConfig and then judges whether the result can be used.
 * ParseArgs starts from the struct's defaults and takes one argument at a time, so it refuses only
 * unknown options and values that are malformed or out of range. Validate takes the finished
 * config and checks what depends on several fields or on the file system, so it belongs after
 * parsing. Both stop at the first problem and return its message as the error.
 */
#include "server/config.h"

#include <gio/gio.h>
#include <glib.h>

#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

namespace qel::server {

namespace {

// Accepts text only when the whole of it is one decimal number from min to max, both included. out
// is written last, so a refused value leaves the old one in place.
template <typename T>
bool parseNumber(std::string_view text, T& out, T min, T max) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // For "12x" from_chars succeeds but stops at the x, so the end check is what refuses it. For
  // 70000 read as uint16_t, ec already reports the overflow.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return false;
  out = v;
  return true;
}

bool fileReadable(const std::string& path) {
  return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR);
}

}  // namespace

// The defaults quoted in the text repeat the initialisers in config.h by hand, for example 43200
// for 12 * 3600, so a changed default has to be changed here as well.
std::string UsageText(const char* program) {
  return std::string("kullanım: ") + program + R"( [seçenekler]

Temrik Lite sinyal sunucusu: cihazları kaydeder, teknisyen konsolunu "/"
adresinde, WebSocket'i "/ws" adresinde ve güncellemeleri "/indir/" altında sunar.

  --listen=ADRES          dinlenecek IP adresi (varsayılan 127.0.0.1; tümü için 0.0.0.0 ya da ::)
  --port=N                port (varsayılan 0: boş bir port)
  --cert=DOSYA --key=DOSYA  PEM sertifika ve anahtar: HTTPS ve WSS
  --allow-plain           sertifikasız, loopback dışında düz HTTP (yalnızca TLS'i
                          sonlandıran bir ters vekilin arkasında)
  --trust-proxy           istemci adresini X-Forwarded-For'dan al (ters vekil arkasında)
  --data-dir=KLASÖR       cihaz kimlikleri burada saklanır (yeniden başlatmada aynı kalır)
  --indir=KLASÖR          /indir/ altında salt okunur sunulan güncelleme klasörü
  --redis=ADRES           birden çok sunucu süreci için Redis (host:port ya da soket yolu)
  --redis-prefix=ÖNEK     Redis anahtar öneki (varsayılan qel:)
  --turn=URL              konsola ve cihaza verilecek TURN/STUN adresi (birden çok kez)
  --turn-user=AD --turn-password=PAROLA   sabit TURN kimliği
  --turn-secret=SIR       süreli TURN kimliği için coturn'un static-auth-secret değeri
  --turn-ttl=SANİYE       süreli kimliğin ömrü (varsayılan 43200)
  --max-message=BAYT      bir iletinin en büyük boyu (varsayılan 65536)
  --max-connections=N     süreçteki en çok bağlantı (varsayılan 20000)
  --conns-per-ip=N        bir adresten aynı anda en çok bağlantı (varsayılan 50)
  --connects-per-ip=N     bir adresten dakikada en çok "connect" (varsayılan 30)
  --connects-per-id=N     bir adresten bir cihaz kimliğine dakikada en çok "connect" (varsayılan 10)
  --registrations-per-ip=N  bir adresten dakikada en çok "hello-host" (varsayılan 60)
  --idle=MS               bu kadar sessiz kalan bağlantı kapatılır (varsayılan 75000)
  --pending=MS            doğrulanmamış oturumun ömrü (varsayılan 60000)
  --pending-per-host=N    bir cihazın bekleyen oturum sınırı (varsayılan 32)
  --pending-per-ip=N      bir adresten bir cihaza bekleyen oturum sınırı (varsayılan 2)
  --proofs-per-session=N  bir oturumda iletilen parola denemesi; fazlası oturumu bitirir (varsayılan 3)
  --header-timeout=MS     TLS el sıkışması ve isteğin başlıkları bu sürede gelmezse bağlantı kapanır (varsayılan 30000)
  --bytes-per-minute=BAYT bir bağlantının dakikada gönderebileceği (varsayılan 4194304)
  --port-file=DOSYA       dinlemeye başlayınca port numarasını bu dosyaya yaz
  --verbose               kayıtları ve oturumları günlüğe yaz
  --help                  bu metni göster
)";
}

// Options apply from left to right: a repeated one overwrites the earlier value, except --turn,
// which adds to the list. Limits without an entry in the table, such as maxSessions, keep their
// defaults.
Result<ServerConfig> ParseArgs(int argc, char** argv) {
  ServerConfig c;
  using Setter = std::function<bool(std::string_view)>;
  // The setters hold references into c, so they work only while this call runs. An empty value is
  // stored before it is refused, which does no harm because a failure discards c.
  auto text = [](std::string& field) -> Setter {
    return [&field](std::string_view v) {
      field = std::string(v);
      return !field.empty();
    };
  };
  auto integer = [](int& field, int min, int max) -> Setter {
    return [&field, min, max](std::string_view v) { return parseNumber(v, field, min, max); };
  };
  const std::map<std::string_view, Setter> withValue = {
      {"--listen", text(c.address)},
      {"--port", [&](std::string_view v) { return parseNumber<uint16_t>(v, c.port, 0, 65535); }},
      {"--cert", text(c.certFile)},
      {"--key", text(c.keyFile)},
      {"--data-dir", text(c.dataDir)},
      {"--indir", text(c.indirDir)},
      {"--redis", text(c.redis)},
      {"--redis-prefix", text(c.redisPrefix)},
      {"--turn",
       [&](std::string_view v) {
         c.turn.urls.emplace_back(v);
         return !v.empty();
       }},
      {"--turn-user", text(c.turn.user)},
      {"--turn-password", text(c.turn.password)},
      {"--turn-secret", text(c.turn.secret)},
      {"--turn-ttl", integer(c.turn.ttlSeconds, 60, 30 * 86400)},
      {"--max-message",
       [&](std::string_view v) {
         return parseNumber<size_t>(v, c.limits.maxMessage, 1024, 64 * 1024 * 1024);
       }},
      {"--max-connections", integer(c.limits.maxConnections, 1, 1000000)},
      {"--conns-per-ip", integer(c.limits.connectionsPerAddress, 1, 1000000)},
      {"--connects-per-ip", integer(c.limits.connectsPerAddress, 1, 1000000)},
      {"--connects-per-id", integer(c.limits.connectsPerDevice, 1, 1000000)},
      {"--registrations-per-ip", integer(c.limits.registrationsPerAddress, 1, 1000000)},
      {"--idle", integer(c.limits.idleMs, 100, 86400000)},
      {"--pending", integer(c.limits.pendingMs, 100, 86400000)},
      {"--pending-per-host", integer(c.limits.pendingPerHost, 1, 10000)},
      {"--pending-per-ip", integer(c.limits.pendingPerSource, 1, 10000)},
      {"--proofs-per-session", integer(c.limits.proofsPerSession, 1, 1000)},
      {"--header-timeout", integer(c.limits.headerTimeoutMs, 100, 600000)},
      {"--bytes-per-minute", integer(c.limits.bytesPerMinute, 65536, 1 << 30)},
      {"--port-file", text(c.portFile)},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Help leaves as an error with a fixed text that a caller can compare. Arguments are read in
    // order, so a bad option before --help is reported instead.
    if (a == "--help" || a == "-h") return fail("help");
    // Switches must match the whole argument: "--verbose=1" falls through to the table, which has
    // no such key, and is refused as unknown.
    if (a == "--allow-plain") {
      c.allowPlain = true;
      continue;
    }
    if (a == "--trust-proxy") {
      c.trustProxy = true;
      continue;
    }
    if (a == "--verbose") {
      c.verbose = true;
      continue;
    }
    // Only the first '=' splits, so "--turn=turn:h?transport=udp" keeps its second '=' in the
    // value.
    const auto eq = a.find('=');
    // Without '=' the lookup is skipped, so a bare "--port" counts as unknown. Past the next check
    // eq is a real position, never npos.
    auto it = eq == std::string_view::npos ? withValue.end() : withValue.find(a.substr(0, eq));
    if (it == withValue.end()) return fail("bilinmeyen seçenek: " + std::string(a));
    if (!it->second(a.substr(eq + 1))) return fail("geçersiz değer: " + std::string(a));
  }
  return c;
}

Result<void> Validate(const ServerConfig& c) {
  // Takes literal IPv4 or IPv6 addresses only; a host name gives null, as nothing is looked up.
  GInetAddress* addr = g_inet_address_new_from_string(c.address.c_str());
  if (!addr) return fail("geçersiz dinleme adresi: " + c.address);
  const bool loopback = g_inet_address_get_is_loopback(addr);
  g_object_unref(addr);
  if (c.certFile.empty() != c.keyFile.empty()) return fail("--cert ve --key birlikte verilmeli");
  if (!c.certFile.empty() && (!fileReadable(c.certFile) || !fileReadable(c.keyFile)))
    return fail("sertifika ya da anahtar okunamıyor");
  // The pair check above lets certFile alone stand for both files here.
  if (c.certFile.empty() && !loopback && !c.allowPlain)
    return fail(
        "loopback dışında sertifika gerekir (ya da bir ters vekil arkasında --allow-plain)");
  if (!c.indirDir.empty() && !g_file_test(c.indirDir.c_str(), G_FILE_TEST_IS_DIR))
    return fail("indirme klasörü yok: " + c.indirDir);
  if (!c.turn.secret.empty() && !c.turn.password.empty())
    return fail("--turn-secret ile --turn-password birlikte verilemez");
  return ok();
}

}  // namespace qel::server
