#include "server/id_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "shell/util.h"
#include "tests/support/temp_dir.h"

namespace qel::server {
namespace {

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(IdStore, ForgetsTheLeastRecentlySeenDeviceWhenFull) {
  test::TempDir dir;
  std::string a, b;
  {
    auto s = IdStore::Open(dir.path(), 2);
    ASSERT_TRUE(s);
    a = *s->Assign("a", "", 100);
    b = *s->Assign("b", "", 200);
    EXPECT_EQ(*s->Assign("a", "", 300), a);  // a seen again: b is now the oldest
  }
  // Being seen again is kept across a restart, not only the registration.
  auto s = IdStore::Open(dir.path(), 2);
  ASSERT_TRUE(s);
  const std::string c = *s->Assign("c", "", 400);
  EXPECT_EQ(s->Size(), 2u);
  EXPECT_EQ(*s->Assign("a", "", 500), a);
  EXPECT_EQ(*s->Assign("c", "", 500), c);
  EXPECT_EQ(s->Size(), 2u);
  EXPECT_NE(*s->Assign("b", "", 600), b);  // b was forgotten: a new ID
}

// The host connected longest registered first; it must not be the one
// forgotten (its ID could then be given to another device).
TEST(IdStore, AConnectedDeviceIsNeverTheOneForgotten) {
  auto s = IdStore::Open("", 2);
  ASSERT_TRUE(s);
  const std::string a = *s->Assign("a", "", 100);
  s->SetOnline(a, true, 100);
  const std::string b = *s->Assign("b", "", 200);
  const std::string c = *s->Assign("c", "", 300);  // b goes, though a is older
  EXPECT_EQ(*s->Assign("a", "", 400), a);
  EXPECT_EQ(s->Size(), 2u);
  s->SetOnline(c, true, 400);
  EXPECT_FALSE(s->Assign("d", "", 500));  // full of connected devices
  s->SetOnline(a, false, 600);
  EXPECT_TRUE(s->Assign("d", b, 700));  // a left: now it may go
  EXPECT_EQ(*s->Assign("c", "", 800), c);
}

// A server that crashes while a host has been connected for days must not
// find that host's device the oldest on its next start.
TEST(IdStore, ConnectedDevicesAreRecordedAsSeenWhileConnected) {
  test::TempDir dir;
  std::string a;
  {
    auto s = IdStore::Open(dir.path(), 2);
    ASSERT_TRUE(s);
    a = *s->Assign("a", "", 100);
    s->SetOnline(a, true, 100);
    ASSERT_TRUE(s->Assign("b", "", 200));
    s->RefreshSeen(1000);
    s->Flush();
  }  // never went offline: as after a crash
  auto s = IdStore::Open(dir.path(), 2);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Assign("c", "", 1100));  // b goes
  EXPECT_EQ(*s->Assign("a", "", 1200), a);
}

TEST(IdStore, ANewDeviceAppendsOneLineInsteadOfRewritingTheFile) {
  test::TempDir dir;
  auto s = IdStore::Open(dir.path(), 100000);
  ASSERT_TRUE(s);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(s->Assign("d" + std::to_string(i), "", 100));
  s->Flush();
  const std::string log = dir.file("devices.log");
  const auto before = statOf(log);
  ASSERT_TRUE(s->Assign("one more", "", 100));
  s->Flush();
  const auto after = statOf(log);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_GT(after.st_size, before.st_size);
  EXPECT_LT(after.st_size - before.st_size, 200);
  EXPECT_FALSE(std::filesystem::exists(dir.file("devices.json")));
}

// What a crash or a bad disk leaves in the log costs that line only: the
// devices before it and the ones written after it are kept.
TEST(IdStore, ADamagedLineIsSkippedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string damage;
  } cases[] = {
      {"cut short", "+ 0123456789abcdef"},
      {"cut before its check", "+ " + std::string(64, 'a') + " 123456789 100"},
      {"wrong check", "+ " + std::string(64, 'a') + " 123456789 100 00000000\n"},
      {"noise", std::string("\x01\xff qel\n", 7)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    std::string a, b, c;
    {
      auto s = IdStore::Open(dir.path(), 10);
      ASSERT_TRUE(s);
      a = *s->Assign("a", "", 100);
      b = *s->Assign("b", "", 100);
    }
    append(dir.file("devices.log"), k.damage);
    {
      auto s = IdStore::Open(dir.path(), 10);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Size(), 2u);
      c = *s->Assign("c", "", 100);  // its line must not join the damaged one
    }
    auto s = IdStore::Open(dir.path(), 10);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Size(), 3u);
    EXPECT_EQ(*s->Assign("a", "", 200), a);
    EXPECT_EQ(*s->Assign("b", "", 200), b);
    EXPECT_EQ(*s->Assign("c", "", 200), c);
  }
}

TEST(IdStore, AnOlderServersFileIsMovedIntoTheLog) {
  test::TempDir dir;
  std::string hashA, hashB;
  {
    auto s = IdStore::Open(dir.path(), 2);  // makes the key
    ASSERT_TRUE(s);
    hashA = s->HashOf("a");
    hashB = s->HashOf("b");
  }
  std::filesystem::remove(dir.file("devices.log"));
  const json old = {{"devices",
                     {{hashA, {{"id", "123456789"}, {"seen", 300}}},
                      {hashB, {{"id", "234567891"}, {"seen", 200}}},
                      {"not-a-hash", {{"id", "345678912"}, {"seen", 100}}}}}};
  ASSERT_TRUE(WriteFileAtomically(dir.file("devices.json"), dumpJSON(old)));
  {
    auto s = IdStore::Open(dir.path(), 2);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("devices.json")));
    EXPECT_EQ(*s->Assign("a", "", 400), "123456789");
  }
  auto s = IdStore::Open(dir.path(), 2);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Assign("c", "", 500));  // b, seen least recently, goes
  EXPECT_EQ(*s->Assign("a", "", 600), "123456789");
  EXPECT_NE(*s->Assign("b", "", 600), "234567891");
}

// A file this server cannot read is never replaced by an empty table.
TEST(IdStore, AnUnreadableFileIsAnErrorNotAFreshStart) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"devices.json", "{not json"},
      {"devices.log", "some other format\n+ x\n"},
      {"devices.log", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    test::TempDir dir;
    ASSERT_TRUE(IdStore::Open(dir.path(), 10));
    std::filesystem::remove(dir.file("devices.log"));
    ASSERT_TRUE(WriteFileAtomically(dir.file(k.file), k.text));
    EXPECT_FALSE(IdStore::Open(dir.path(), 10));
    std::ifstream in(dir.file(k.file));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), k.text);
  }
}

// Devices come and go through a small table, and one host reconnects all
// day: the log is rewritten before it outgrows a bound of the table.
TEST(IdStore, TheLogStaysWithinABoundOfTheTable) {
  test::TempDir dir;
  std::string last;
  {
    auto s = IdStore::Open(dir.path(), 10);
    ASSERT_TRUE(s);
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(s->Assign("churn" + std::to_string(i), "", i));
      ASSERT_TRUE(s->Assign("steady", "", int64_t{i} * 100));
      if (i % 100 == 0) s->Flush();
      EXPECT_LT(statOf(dir.file("devices.log")).st_size, 256 * 1024);
    }
    last = *s->Assign("churn999", "", 1000);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("devices.log.tmp")));
  auto s = IdStore::Open(dir.path(), 10);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size(), 10u);
  EXPECT_EQ(*s->Assign("churn999", "", 1001), last);
}

}  // namespace
}  // namespace qel::server
