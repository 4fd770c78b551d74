// The registry under concurrent writers, readers, key deletion and saving.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/kx_registry.h"

namespace {

namespace reg = kx::registry;

// Four writers, a thread that keeps building and deleting a subtree, and a thread that saves and
// lists the key all run at once; any status or length other than the expected one adds to
// `unexpected`, so the test passes only with a count of zero and the final values below.
TEST(RegistryConcurrency, WritersReadersDeletionAndSaveAgree) {
  const std::u16string path = u"\\Registry\\Machine\\Software\\Kestrano\\Shared";
  const std::u16string churn = path + u"\\Churn";
  // The process ID in the name keeps two runs of the test binary at the same time from writing one
  // file.
  const std::string file = "/tmp/kx-registry-concurrency-" + std::to_string(::getpid()) + ".txt";
  constexpr int kWriters = 4, kRounds = 400;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      NTSTATUS status;
      HANDLE key = reg::OpenKeyHandle(path, true, &status);
      std::u16string own = u"Writer" + std::u16string(1, static_cast<char16_t>(u'0' + w));
      UNICODE_STRING name, shared;
      RtlInitUnicodeString(&name, own.c_str());
      RtlInitUnicodeString(&shared, u"Shared");
      for (ULONG i = 1; i <= kRounds; ++i) {
        if (ZwSetValueKey(key, &name, 0, REG_DWORD, &i, sizeof(i)) != STATUS_SUCCESS) ++unexpected;
        if (ZwSetValueKey(key, &shared, 0, REG_DWORD, &i, sizeof(i)) != STATUS_SUCCESS) ++unexpected;
        // The 32 aligned bytes hold the partial-information header and the 4-byte DWORD;
        // DataLength must come back as exactly 4.
        alignas(8) UCHAR buffer[32];
        ULONG length;
        if (ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length) != STATUS_SUCCESS ||
            reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->DataLength != 4)
          ++unexpected;
      }
      ZwClose(key);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      reg::SetDword(churn + u"\\Deep", u"i", static_cast<uint32_t>(i));
      HANDLE handle = reg::OpenKeyHandle(churn + u"\\Deep", false, nullptr);
      // Deleting Churn takes Deep with it while `handle` is still open; a write through that
      // handle must then fail with STATUS_KEY_DELETED, neither succeeding nor failing in any other
      // way.
      reg::DeleteKey(churn);
      if (handle) {
        ULONG v = 1;
        UNICODE_STRING n;
        RtlInitUnicodeString(&n, u"after");
        NTSTATUS s = ZwSetValueKey(handle, &n, 0, REG_DWORD, &v, sizeof(v));
        if (s != STATUS_KEY_DELETED) ++unexpected;
        ZwClose(handle);
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 40; ++i) {
      std::string error;
      if (!reg::Save(file, &error)) ++unexpected;
      reg::Values(path);
      reg::Subkeys(path);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  // The names are looked up as "writer", lowercase, against the "Writer" they were written as, so
  // value names must match without regard to case; each writer's last write was kRounds.
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(reg::GetDword(path, u"writer" + std::u16string(1, static_cast<char16_t>(u'0' + w))), uint32_t{kRounds});
  // Every writer's last write to Shared is kRounds, so whatever the interleaving, the value stored
  // last is kRounds.
  EXPECT_EQ(reg::GetDword(path, u"Shared"), uint32_t{kRounds});
  // The churn thread's last round deleted Churn, and nothing creates it afterwards.
  EXPECT_FALSE(reg::KeyExists(churn));
  std::remove(file.c_str());
}

}  // namespace
