// The pool of threads: a spread runs each part once and returns after the
// last, the pool's threads are not the program's, and the closes of
// deleted files go through the pool's closers and are all done when
// FinishReleases returns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/posix.h"

namespace {

TEST(Pool, SpreadRunsEachPartOnceAndItsHelpersOnThePool) {
    for (unsigned helpers : {0u, 1u, platform::kHelperThreads}) {
        std::vector<std::atomic<int>> runs(helpers + 1);
        std::vector<std::atomic<bool>> onProgramThread(helpers + 1);
        platform::RunSpread(helpers, [&](unsigned part) {
            // A slow part: the spread must still wait for it.
            std::this_thread::sleep_for(std::chrono::milliseconds(part * 20));
            onProgramThread[part] = platform::OnProgramThread();
            ++runs[part];
        });
        for (unsigned part = 0; part <= helpers; ++part) {
            EXPECT_EQ(runs[part], 1) << "part " << part << " of " << helpers;
            EXPECT_EQ(onProgramThread[part], part == 0) << "part " << part << " of " << helpers;
        }
    }
}

TEST(Pool, TasksRunTogetherOffTheProgramsThread) {
    // Each task waits until all have begun: they cannot run one after another.
    constexpr int kTasks = 4;
    std::atomic<int> begun{0}, offProgramThread{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < kTasks; ++i)
        platform::RunOnPool([&] {
            ++begun;
            if (!platform::OnProgramThread()) ++offProgramThread;
            for (int waited = 0; begun < kTasks && waited < 5000; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++finished;
        });
    for (int waited = 0; finished < kTasks && waited < 10000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(finished, kTasks);
    EXPECT_EQ(begun, kTasks);
    EXPECT_EQ(offProgramThread, kTasks);
}

// The descriptors of deleted files, each with blocks, handed to the
// closers: all closed once FinishReleases returns, and it says there were
// some; with none handed over since, it says so.
TEST(Pool, DeletedFilesAreClosedByThePoolsClosers) {
    ASSERT_FALSE(platform::OneAtATime()) << "the closes would be made at once, not on the pool";
    constexpr int kFiles = 200;
    char dir[] = "/tmp/kelvor-pool-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    std::vector<int> fds;
    const std::string block(4096, 'x');
    for (int i = 0; i < kFiles; ++i) {
        std::string path = std::string(dir) + "/f" + std::to_string(i);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
        ASSERT_EQ(::unlink(path.c_str()), 0);
        fds.push_back(fd);
    }
    for (int fd : fds) platform::posix::CloseLater(fd);
    EXPECT_TRUE(platform::posix::FinishReleases());
    int open = 0;
    for (int fd : fds)
        if (::fcntl(fd, F_GETFD) != -1) ++open;
    EXPECT_EQ(open, 0) << "of " << kFiles << " descriptors handed to the closers";
    EXPECT_FALSE(platform::posix::FinishReleases());
    ::rmdir(dir);
}

}  // namespace
