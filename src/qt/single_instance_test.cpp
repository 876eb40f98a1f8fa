/*
 * Checks what a claim can return against real lock files and sockets: the first copy becomes
 * primary, a later one hands its launch over, and one that cannot reach the lock's holder fails.
 * Each test gets its own temporary folder with the data and run folders under it, so no lock or
 * socket is shared between tests.
 */
#include "qt/single_instance.h"

#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

namespace quvo {
namespace {

class SingleInstanceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps using argc and argv for its whole life, so they are static as it is.
    static int argc = 1;
    static char name[] = "single_instance_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
  QTemporaryDir dir_;
  QString data() const { return dir_.filePath("data"); }
  QString run() const { return dir_.filePath("run"); }
};

TEST_F(SingleInstanceTest, SecondCopyHandsItsLaunchToTheFirst) {
  SingleInstance first("com.quvo.test", data(), run());
  ASSERT_EQ(first.claim({{"quvo"}, "/"}), SingleInstance::Role::primary)
      << first.error().toStdString();

  // The second copy connects before the first listens; its launch waits.
  const Launch launch{{"/usr/bin/quvo", "quvo://add?u=1", "--x"}, "/home/u"};
  // claim blocks while it waits for the first copy, so it runs on a second thread and leaves this
  // thread's event loop free to listen.
  auto second = std::async(std::launch::async, [&] {
    SingleInstance copy("com.quvo.test", data(), run());
    return copy.claim(launch);
  });
  std::optional<Launch> received;
  int calls = 0;
  QEventLoop loop;
  QTimer::singleShot(200, [&] {
    first.listen([&](Launch l) {
      received = std::move(l);
      ++calls;
      // The loop runs 200 ms past a delivery, so a repeated delivery would still be counted in
      // `calls`.
      QTimer::singleShot(200, &loop, &QEventLoop::quit);
    });
  });
  // Ends the loop if no launch ever arrives; `calls` is then 0.
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->args, launch.args);
  EXPECT_EQ(received->cwd, launch.cwd);
  EXPECT_EQ(second.get(), SingleInstance::Role::handed_over);
}

TEST_F(SingleInstanceTest, ALockLeftByAGoneCopyIsTakenOver) {
  QDir().mkpath(data());
  QFile stale(QDir(data()).filePath("instance.lock"));
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  // A lock file naming a process that no longer runs.
  stale.write("999999999\nquvo\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  stale.close();
  SingleInstance copy("com.quvo.test", data(), run());
  EXPECT_EQ(copy.claim({{"quvo"}, "/"}), SingleInstance::Role::primary)
      << copy.error().toStdString();
}

TEST_F(SingleInstanceTest, UnreachableHolderFailsInsteadOfSharingTheProfile) {
  SingleInstance first("com.quvo.test", data(), run());
  ASSERT_EQ(first.claim({{"quvo"}, "/"}), SingleInstance::Role::primary);
  // Same data folder, another runtime folder: the socket is not there.
  SingleInstance copy("com.quvo.test", data(), dir_.filePath("other-run"));
  // 300 ms replaces the 15-second default, since the wait here is bound to run out.
  EXPECT_EQ(copy.claim({{"quvo"}, "/"}, 300), SingleInstance::Role::failed);
}

}  // namespace
}  // namespace quvo
