// What only the native build can show: names that are paths elsewhere,
// holders killed outright, other users, and a shared-memory file system too
// small for a region.

#include <dirent.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_calls.h"
#include "name.h"
#include "turns.h"
#include "platform/linux/files.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

namespace files = kestrum::platform::linux_files;

// This user's directory as this process finds it, or "" while there is none.
std::string own_directory() {
    char path[files::path_size];
    return files::find_user_directory(geteuid(), false, path) ? path : "";
}

// The user's directory of number 0 in `shm`, the /dev/shm of some process as
// this one reaches it.
std::string directory_in(const std::string& shm) {
    char path[files::path_size];
    files::user_directory_path(geteuid(), 0, path);
    return shm + (path + std::strlen(files::shm_directory));
}

// The region files in `directory` whose bytes mention `needle` (every
// region file keeps its own name), owned by `owner`. The turn table is not
// opened: closing a descriptor of it would drop this process's life locks.
std::vector<std::string> region_files_mentioning(const std::string& needle, uid_t owner = geteuid(),
                                                 const std::string& directory = own_directory()) {
    std::vector<std::string> found;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return found;
    while (dirent* entry = readdir(listing)) {
        if (std::strcmp(entry->d_name, files::turn_table_file_name) == 0) continue;
        std::string path = directory + "/" + entry->d_name;
        struct stat file;
        if (lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != owner ||
            file.st_size > (16 << 20)) {
            continue;
        }
        if (read_file(path).find(needle) != std::string::npos) found.push_back(path);
    }
    closedir(listing);
    return found;
}

// Every entry of `directory`.
std::size_t entries_in(const std::string& directory) {
    std::size_t count = 0;
    if (DIR* listing = opendir(directory.c_str())) {
        while (readdir(listing) != nullptr) ++count;
        closedir(listing);
    }
    return count;
}

// Region files only: the turn table that every process shares stays.
std::size_t regions_in(const std::string& directory) {
    std::size_t count = 0;
    if (DIR* listing = opendir(directory.c_str())) {
        while (dirent* entry = readdir(listing)) count += files::is_region_file_name(entry->d_name);
        closedir(listing);
    }
    return count;
}

// True once no region file mentions `needle`. Another test's process may be
// the one whose sweep removes a file, a moment after this one looked, and on
// a busy machine that moment may last seconds.
bool files_go_soon(const std::string& needle) {
    for (int tries = 0; tries < 2000; ++tries) {
        if (region_files_mentioning(needle).empty()) return true;
        usleep(10000);
    }
    return false;
}

bool running_as_root() { return geteuid() == 0; }

const std::vector<std::string> as_nobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};

std::string shell_as_nobody(const std::string& command) {
    std::string line;
    for (const std::string& word : as_nobody) line += word + " ";
    return line + "sh -c '" + command + "'";
}

// Where this user's region `name` lives.
std::string path_of(const std::string& name, uid_t owner = geteuid()) {
    char directory[files::path_size];
    if (!files::find_user_directory(owner, false, directory)) files::user_directory_path(owner, 0, directory);
    char file_name[files::region_file_name_size];
    files::region_file_name(kestrum::name_of(name.c_str(), name.size()), file_name);
    return std::string(directory) + "/" + file_name;
}

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// True once /proc shows `process` in the zombie state, within half a minute.
bool shows_as_zombie_soon(unsigned long process) {
    std::string stat = "/proc/" + std::to_string(process) + "/stat";
    for (auto give_up = Clock::now() + std::chrono::seconds(30); Clock::now() < give_up; usleep(1000)) {
        if (read_file(stat).find(") Z") != std::string::npos) return true;
    }
    return false;
}

// Runs `body` in a child made by fork without exec, and waits for it.
template <typename Body>
void in_forked_child(Body body) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
}

class LinuxRegions : public ::testing::Test {
protected:
    void TearDown() override { library().decon(0, 0, 0, 0); }
};

TEST_F(LinuxRegions, EveryByteStringIsANameOfItsOwn) {
    std::string prefix = unique_name("");
    std::vector<std::string> names = {
        "/",  ".",  "..", prefix + "/../../../tmp/escaped", prefix + "a/b", prefix + "a\\b", prefix + "%2F",
        prefix + "%", prefix + " spaced name ", prefix + "\x80\xfe\xff", prefix + "CASE", prefix + "case",
        prefix + std::string(kestrum::platform::max_name_length - prefix.size() - 1, 'n') + "a",
        prefix + std::string(kestrum::platform::max_name_length - prefix.size() - 1, 'n') + "b",
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(write_here("text " + std::to_string(i), names[i]), 0) << i;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        ReadBack got = read_here(names[i]);
        EXPECT_EQ(got.result, 0) << i;
        EXPECT_EQ(got.text, "text " + std::to_string(i)) << i;
    }
    // Each lives in a file of its own among the regions, wherever it points.
    EXPECT_NE(access("/tmp/escaped", F_OK), 0);
    EXPECT_EQ(region_files_mentioning(names[3]).size(), 1u);
    EXPECT_EQ(region_files_mentioning(names[4]).size(), 1u);
    library().decon(0, 0, 0, 0);
    for (const std::string& name : names) EXPECT_EQ(read_here(name).result, -1);
}

// Every write through the library leaves a region's last byte zero; a file
// altered so that its bytes hold no zero at all is refused, and nothing of it
// reaches the buffer.
TEST_F(LinuxRegions, RegionFileWithoutAZeroIsNotRead) {
    std::string name = unique_name("altered");
    ASSERT_EQ(write_here(std::string(3 * page, 'l'), name, 4 * page), 0);
    std::vector<std::string> files = region_files_mentioning(name);
    ASSERT_EQ(files.size(), 1u);
    {
        std::fstream file(files[0], std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(kestrum::platform::linux_files::text_offset);
        std::string filler(capacity_for(4 * page), 'x');
        file.write(filler.data(), static_cast<std::streamsize>(filler.size()));
        ASSERT_TRUE(file.good());
    }
    expect_gone(name);

    // A write through the library puts its own zero back.
    EXPECT_EQ(write_here("mended", name), 0);
    expect_text(name, "mended");
}

// A region file of this user's whose record of the last write says that its
// text runs far past a zero that comes sooner: a read gives the text up to
// that first zero, and writes nothing behind it, into a buffer that ends
// where the text and its zero do, a page that faults behind it.
TEST_F(LinuxRegions, AReadEndsAtTheFirstZeroWhateverTheRecordSays) {
    constexpr std::size_t recorded_length = 600000;
    std::string name = unique_name("record-runs-on");
    ASSERT_EQ(write_here("whole", name, 1 << 20), 0);
    int fd = open(path_of(name).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    files::WriteRecord record;
    ASSERT_EQ(pread(fd, &record, sizeof record, files::record_offset), static_cast<ssize_t>(sizeof record));
    record.text_length = recorded_length;
    ASSERT_EQ(pwrite(fd, &record, sizeof record, files::record_offset), static_cast<ssize_t>(sizeof record));
    // The zero and the trailer that a whole write of that length ends with.
    std::size_t trailer_at = files::trailer_offset(recorded_length) - recorded_length;
    std::string ending(trailer_at + files::trailer_size, '\0');
    std::memcpy(&ending[trailer_at], &record.tag, sizeof record.tag);
    ASSERT_EQ(pwrite(fd, ending.data(), ending.size(), files::text_offset + recorded_length),
              static_cast<ssize_t>(ending.size()));

    // Where the first zero lies: within the first bytes that a read takes
    // in, past them, and past the next piece.
    for (std::size_t first_zero : {std::size_t{2}, std::size_t{5000}, std::size_t{25000}}) {
        SCOPED_TRACE("first zero at " + std::to_string(first_zero));
        std::string text(recorded_length, 'J');
        text[first_zero] = '\0';
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), files::text_offset), static_cast<ssize_t>(text.size()));

        std::size_t pages = (first_zero + 1 + page - 1) / page;
        void* mapped = mmap(nullptr, (pages + 1) * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        char* guard = static_cast<char*>(mapped) + pages * page;
        ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
        char* buffer = guard - (first_zero + 1);
        std::memset(mapped, '#', pages * page);

        EXPECT_EQ(library().read(buffer, name.c_str(), 0, 0), 0);
        EXPECT_EQ(std::string(buffer), text.substr(0, first_zero));
        EXPECT_TRUE(std::all_of(static_cast<char*>(mapped), buffer, [](char c) { return c == '#'; }));
        munmap(mapped, (pages + 1) * page);
    }
    close(fd);
}

TEST_F(LinuxRegions, KilledHolderLeavesNothingAndTheNameIsCreatedAfresh) {
    std::string name = unique_name("sigkill");
    std::string read_after_kill = unique_name("sigkill-read");
    {
        Child holder;
        ASSERT_EQ(holder.write(name, "held until killed", page), 0);
        ASSERT_EQ(holder.write(read_after_kill, "also held until killed", page), 0);
        EXPECT_EQ(region_files_mentioning(name).size(), 1u);
        holder.kill();
    }
    // A read of a name whose holders died finds nothing and takes its file.
    expect_gone(read_after_kill);
    EXPECT_TRUE(files_go_soon(read_after_kill));

    // A process that creates regions and gives them up gives back the memory
    // of regions nobody holds, without their names being used again, within
    // the bound of its
    // sweeps: one pass over the directory, and a sweep's worth for entries
    // that come and go meanwhile.
    {
        auto passes_ms = [] {
            return static_cast<long>((entries_in(own_directory()) / files::sweep_entries + 2) * files::sweep_interval_ms);
        };
        Child creator;
        auto started = Clock::now();
        long bound_ms = passes_ms();
        for (int round = 0; !region_files_mentioning(name).empty() && elapsed_ms(started) < bound_ms; ++round) {
            ASSERT_EQ(creator.write(unique_name("other"), "another region", page), 0);
            ASSERT_EQ(creator.decon(), 0);
            bound_ms = std::max(bound_ms, passes_ms());
        }
        EXPECT_TRUE(region_files_mentioning(name).empty()) << "still there after " << elapsed_ms(started) << " ms";
    }
    EXPECT_EQ(read_here(name).result, -1);

    std::string larger(page + 100, 'L');
    EXPECT_EQ(write_here(larger, name, 2 * page), 0);
    EXPECT_EQ(read_here(name).text, larger);
    library().decon(0, 0, 0, 0);
    EXPECT_TRUE(files_go_soon(name));
}

TEST_F(LinuxRegions, AnotherUserCanNeitherReadNorTakeOverARegion) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run a process as another user";
    if (std::system(shell_as_nobody("test -x " + program_path()).c_str()) != 0) {
        GTEST_SKIP() << "user nobody cannot run this test program from where it is built";
    }
    std::string name = unique_name("private");
    ASSERT_EQ(write_here("secret", name), 0);
    std::vector<std::string> files = region_files_mentioning(name);
    ASSERT_EQ(files.size(), 1u);
    const std::string path = files[0];

    {
        Child stranger(as_nobody);
        EXPECT_EQ(stranger.read(name).result, -1);
        // The same name is a region of the stranger's own.
        EXPECT_EQ(stranger.write(name, "intruder", page), 0);
        EXPECT_EQ(stranger.read(name).text, "intruder");
        EXPECT_EQ(read_here(name).text, "secret");
        EXPECT_NE(std::system(shell_as_nobody("cat " + path + " >/dev/null 2>&1").c_str()), 0);
        EXPECT_EQ(stranger.decon(), 0);
    }

    // Once the region is gone, nothing put where it lived that is not a
    // region file of this user's alone (only this user or root can put
    // anything there) is taken for the region.
    library().decon(0, 0, 0, 0);
    ASSERT_NE(access(path.c_str(), F_OK), 0);
    std::string target = "/tmp/" + unique_name("link-target");
    { std::ofstream(target) << "untouched"; }
    struct Plant {
        const char* what;
        std::string command;
    } plants[] = {
        {"a file anyone may write", "umask 0; printf planted > " + path},
        {"a symbolic link", "ln -s " + target + " " + path},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.what);
        ASSERT_EQ(std::system(plant.command.c_str()), 0);
        EXPECT_EQ(write_here("mine", name), -2);
        EXPECT_EQ(read_here(name).result, -1);
        unlink(path.c_str());
    }
    EXPECT_EQ(read_file(target), "untouched");
    unlink(target.c_str());
}

// Another user can put nothing where this user's regions live, nor take
// away or replace the directory that holds them.
TEST_F(LinuxRegions, AnotherUserCanPutNothingInThisUsersDirectory) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to run a process as another user";
    std::string name = unique_name("beside-a-stranger");
    ASSERT_EQ(write_here("mine", name), 0);
    const std::string directory = own_directory();
    const std::string planted = path_of(unique_name("planted"));
    for (const std::string& command : {"umask 0; : > " + planted, "rm -f " + path_of(name),
                                       "mv " + directory + " /dev/shm/moved-away", "rm -rf " + directory}) {
        EXPECT_NE(std::system(shell_as_nobody(command + " 2>/dev/null").c_str()), 0) << command;
    }
    EXPECT_NE(access(planted.c_str(), F_OK), 0);
    expect_text(name, "mine");
    struct stat entry;
    ASSERT_EQ(lstat(directory.c_str(), &entry), 0);
    EXPECT_EQ(entry.st_mode & 07777, 0700u);
}

// Whatever is planted under a name of this user's (which only this user and
// root can do), locked or leased, a call fails at once or waits at most the
// bound.
TEST_F(LinuxRegions, NothingPlantedUnderANameMakesACallWait) {
    std::string locked = unique_name("planted-locked");
    std::string leased = unique_name("planted-leased");
    ASSERT_EQ(write_here("made first", unique_name("directory-made")), 0);
    Child planter;
    ASSERT_EQ(planter.ask_platform("lock", path_of(locked)), "done");
    ASSERT_EQ(std::system(("umask 0; head -c 65536 /dev/zero > " + path_of(leased)).c_str()), 0);
    ASSERT_EQ(planter.ask_platform("lease", path_of(leased)), "done");

    // Two of the calls wait the bound: a call that blocked on the lock or on
    // the lease's break (45 s by default) would wait far longer.
    OwnTime took;
    EXPECT_EQ(write_here("mine", locked), -2);
    EXPECT_EQ(read_here(locked).result, -1);
    // Creating a region may sweep every file in this user's directory.
    EXPECT_EQ(write_here("created beside them", unique_name("beside")), 0);
    EXPECT_EQ(write_here("mine", leased), -2);
    EXPECT_EQ(read_here(leased).result, -1);
    EXPECT_LT(took.ms(), 1000);
    unlink(path_of(locked).c_str());
    unlink(path_of(leased).c_str());
}

// A region file removed under its holders, as a person or logind's RemoveIPC
// removes it, is put back by the next write of any of them, which then
// reports success only once readers can have the text: by this process, by
// another that holds it too and joins the one put back, and it still goes
// with its last holder.
TEST_F(LinuxRegions, ARegionFileRemovedUnderItsHoldersIsPutBackByTheirNextWrite) {
    std::string name = unique_name("removed-under-holders");
    const std::string path = path_of(name);
    ASSERT_EQ(write_here("before", name), 0);
    Child other;
    ASSERT_EQ(other.write(name, "held by two", page), 0);

    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(read_here(name).result, -1);
    EXPECT_EQ(write_here("after the removal", name), 0);
    EXPECT_EQ(other.read(name).text, "after the removal");
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(other.write(name, "the other's, put back", page), 0);
    EXPECT_EQ(read_here(name).text, "the other's, put back");
    EXPECT_EQ(write_here("this one's, into the other's", name), 0);
    EXPECT_EQ(other.read(name).text, "this one's, into the other's");
    EXPECT_EQ(region_files_mentioning(name).size(), 1u);

    EXPECT_EQ(other.decon(), 0);
    EXPECT_EQ(read_here(name).text, "this one's, into the other's");
    library().decon(0, 0, 0, 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(read_here(name).result, -1);

    // Made anew meanwhile at another size, the name cannot take the text of
    // a holder of the old file: its write fails and leaves the new one be.
    ASSERT_EQ(write_here("held again", name), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);
    Child maker;
    ASSERT_EQ(maker.write(name, "made anew, larger", 64 * page), 0);
    EXPECT_EQ(write_here("the old holder's", name), -1);
    EXPECT_EQ(read_here(name).text, "made anew, larger");
}

// A child made by fork holds none of its parent's regions: its mmfdecon and
// its end leave them be, and it keeps none of them alive.
TEST_F(LinuxRegions, ForkedChildHoldsNothingOfItsParents) {
    std::string name = unique_name("forked");
    ASSERT_EQ(write_here("the parent's", name), 0);
    in_forked_child([] { library().decon(0, 0, 0, 0); });
    in_forked_child([] {});
    expect_text(name, "the parent's");
    EXPECT_EQ(region_files_mentioning(name).size(), 1u);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t lingering = fork();
    ASSERT_GE(lingering, 0);
    if (lingering == 0) {
        char byte;
        close(pipe_ends[1]);
        _exit(read(pipe_ends[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(pipe_ends[0]);
    library().decon(0, 0, 0, 0);
    expect_gone(name);
    EXPECT_TRUE(region_files_mentioning(name).empty());
    close(pipe_ends[1]);
    waitpid(lingering, nullptr, 0);
}

// A region is known by the identity of its file: a second link to it is
// refused, never taken for the region, and its memory goes with the last
// holder all the same.
TEST_F(LinuxRegions, ASecondHardLinkNeitherKeepsNorFoolsARegion) {
    std::string name = unique_name("hard-link");
    std::string extra = "/dev/shm/" + unique_name("extra-link");
    ASSERT_EQ(write_here(std::string(3 * page, 'h'), name, 4 * page), 0);
    ASSERT_EQ(link(path_of(name).c_str(), extra.c_str()), 0);
    {
        Child other;
        EXPECT_EQ(other.read(name).result, -1);
        EXPECT_EQ(other.write(name, "joined", page), -2);
    }
    library().decon(0, 0, 0, 0);
    struct stat left;
    ASSERT_EQ(stat(extra.c_str(), &left), 0);
    EXPECT_EQ(left.st_size, 0) << "the region's memory outlived its last holder";
    EXPECT_NE(access(path_of(name).c_str(), F_OK), 0);

    EXPECT_EQ(write_here("made anew", name), 0);
    expect_text(name, "made anew");
    unlink(extra.c_str());
}

// A region's memory comes back when its last holder lets go, whatever
// descriptors of its file stay open: a read's in progress, or one that a
// child made by fork in the middle of a read took along.
TEST_F(LinuxRegions, MemoryComesBackWhateverDescriptorsStayOpen) {
    std::string name = unique_name("stray-descriptor");
    ASSERT_EQ(write_here(std::string(30 * page, 's'), name, 32 * page), 0);
    int stray = open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(stray, 0);
    library().decon(0, 0, 0, 0);
    struct stat left;
    ASSERT_EQ(fstat(stray, &left), 0);
    EXPECT_EQ(left.st_blocks, 0) << "the region's memory outlived its last holder";
    EXPECT_NE(access(path_of(name).c_str(), F_OK), 0);
    close(stray);
}

// A writer killed in the middle of a write has ended, also while it waits to
// be reaped: its turn is taken over at once, not after the wait for a
// stopped writer.
TEST_F(LinuxRegions, AKilledWriterNotYetReapedHoldsNobodyUpRunsAlone) {
    std::string name = unique_name("unreaped");
    ASSERT_EQ(write_here("whole before the writer died", name), 0);
    Child writer;
    ASSERT_TRUE(writer.stall(name));
    ::kill(writer.process_id(), SIGKILL);
    ASSERT_TRUE(shows_as_zombie_soon(writer.process_id())) << "the writer did not become a zombie";

    // Had the zombie been taken for alive, the read would wait out the bound
    // and the write give -5.
    OwnTime took;
    EXPECT_EQ(read_here(name).result, -1);
    EXPECT_EQ(write_here("whole again", name), 0);
    EXPECT_LT(took.ms(), static_cast<long>(kestrum::platform::wait_bound_ms));
    expect_text(name, "whole again");
    writer.kill();
}

// A writer whose first thread has ended while another goes on writing is
// alive, though its /proc entry shows a zombie: it is waited for, and its
// turn is not taken over.
TEST_F(LinuxRegions, AWriterWhoseFirstThreadEndedIsStillAliveRunsAlone) {
    std::string name = unique_name("first-thread-ended");
    ASSERT_EQ(write_here("whole before", name), 0);
    Child writer;
    ASSERT_EQ(writer.ask_platform("end-first-thread", "now"), "done");
    ASSERT_TRUE(writer.stall(name));
    ASSERT_TRUE(shows_as_zombie_soon(writer.process_id())) << "its first thread did not end";

    auto started = Clock::now();
    EXPECT_EQ(write_here("while it writes", name), -5);
    EXPECT_GE(elapsed_ms(started), static_cast<long>(kestrum::platform::wait_bound_ms) - 10);
    writer.kill();
    EXPECT_EQ(write_here("whole again", name), 0);
    expect_text(name, "whole again");
}

// A thread cancelled while it calls the library, which blocks cancellation
// for the length of a call, leaves no turn and no lock behind: the
// process's other threads, and other processes, go on with the name.
TEST_F(LinuxRegions, AThreadCancelledWhileCallingLeavesNothingHeld) {
    // A lock left held would hang the test: it ends it instead.
    alarm(30);
    static std::string name;
    name = unique_name("cancelled");
    ASSERT_EQ(write_here("before", name), 0);
    Child other;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pthread_t caller;
        auto churn = [](void*) -> void* {
            std::vector<char> buffer(page);
            for (int i = 0;; ++i) {
                library().write(i % 2 == 0 ? "churned" : "churned again", name.c_str(), 0, 0);
                library().read(buffer.data(), name.c_str(), 0, 0);
                if (i % 16 == 0) library().write("another", unique_name("cancelled-new").c_str(), page, 0);
                if (i % 16 == 8) library().decon(0, 0, 0, 0);
                pthread_testcancel();
            }
        };
        ASSERT_EQ(pthread_create(&caller, nullptr, churn, nullptr), 0);
        usleep(static_cast<useconds_t>(100 + round * 53 % 700));
        pthread_cancel(caller);
        pthread_join(caller, nullptr);

        // A turn left taken would make this write wait out the bound and give
        // -5, a lock left held would hang it.
        std::string text = "after round " + std::to_string(round);
        OwnTime took;
        EXPECT_EQ(write_here(text, name), 0);
        EXPECT_LT(took.ms(), static_cast<long>(kestrum::platform::wait_bound_ms));
        EXPECT_EQ(other.read(name).text, text);
    }
    alarm(0);
}

// Who owns a region is settled when its handle is made: a process that
// changes users before mmfdecon gives up its own region, never the other
// user's of the same name.
TEST_F(LinuxRegions, ChangingUsersBeforeDeconTouchesOnlyOwnRegions) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to change users";
    if (std::system(shell_as_nobody("test -x " + program_path()).c_str()) != 0) {
        GTEST_SKIP() << "user nobody cannot run this test program from where it is built";
    }
    std::string name = unique_name("seteuid");
    Child stranger(as_nobody);
    ASSERT_EQ(stranger.write(name, "nobody's", page), 0);
    struct stat nobody_file;
    ASSERT_EQ(stat(path_of(name, 65534).c_str(), &nobody_file), 0) << "user nobody is not uid 65534 here";
    {
        Child root;
        ASSERT_EQ(root.write(name, "root's", page), 0);
        ASSERT_EQ(root.ask_platform("seteuid", std::to_string(nobody_file.st_uid)), "done");
        EXPECT_EQ(root.decon(), 0);
    }
    EXPECT_EQ(stranger.read(name).text, "nobody's");
    // Root's region is gone. Running as nobody, the process could not unlink
    // root's file from /dev/shm, but it gave its memory back, and root's
    // next call takes what is left.
    expect_gone(name);
    EXPECT_EQ(write_here("root's again", name), 0);
    expect_text(name, "root's again");
    EXPECT_EQ(stranger.read(name).text, "nobody's");
    EXPECT_EQ(stranger.decon(), 0);
}

// Last holders that let go at the same moment leave no file behind.
TEST_F(LinuxRegions, LastHoldersClosingTogetherLeaveNothing) {
    std::vector<Child> holders(8);
    for (int round = 0; round < 30; ++round) {
        std::string name = unique_name("closing-together");
        for (Child& holder : holders) ASSERT_EQ(holder.write(name, "held", page), 0);
        for (Child& holder : holders) holder.begin("decon");
        for (Child& holder : holders) ASSERT_EQ(holder.finish(), "0");
        EXPECT_TRUE(files_go_soon(name)) << "round " << round;
    }
}

// A process stopped while it held a region file's exclusive lock, as a last
// holder does for a moment when it closes, delays a joiner by the bound, no
// more.
TEST_F(LinuxRegions, StoppedCloserDelaysAJoinerOnlyByTheBound) {
    std::string name = unique_name("stopped-closer");
    Child closer;
    ASSERT_EQ(closer.ask_platform("lock", path_of(name)), "done");
    // A joiner that waited for the lock itself would wait for as long as the
    // closer is stopped, here until it is killed.
    OwnTime took;
    EXPECT_EQ(write_here("joining", name), -2);
    EXPECT_LT(took.ms(), 10 * static_cast<long>(kestrum::platform::wait_bound_ms));
    closer.kill();
    EXPECT_EQ(write_here("joining", name), 0);
    expect_text(name, "joining");
}

// Why a child cannot be given a small /dev/shm of its own here, or nothing
// when it can.
std::string why_no_small_shm() {
    if (!running_as_root()) return "needs root to mount a small /dev/shm";
    if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0) {
        return "cannot make a private mount namespace here";
    }
    return "";
}

// Starts a child that sees a /dev/shm of 4 MiB of its own, a quarter of it
// the turn table.
const std::vector<std::string> with_small_shm = {
    "unshare", "--mount", "--propagation", "private", "sh", "-c",
    "mount -t tmpfs -o size=4m kestrum-test /dev/shm && exec \"$0\" \"$@\""};

// That child's /dev/shm, as this process reaches it.
std::string shm_of(const Child& child) { return "/proc/" + std::to_string(child.process_id()) + "/root/dev/shm"; }

TEST_F(LinuxRegions, RegionLargerThanTheMemoryLeftIsRefusedWhenCreated) {
    if (std::string why = why_no_small_shm(); !why.empty()) GTEST_SKIP() << why;
    Child child(with_small_shm);
    std::string child_shm = shm_of(child);
    std::string name = unique_name("too-big");

    EXPECT_EQ(child.write(name, "text", 8 << 20), -2);
    EXPECT_EQ(regions_in(directory_in(child_shm)), 0u);
    EXPECT_EQ(child.write(name, "fits", 256 << 10), 0);
    EXPECT_EQ(child.read(name).text, "fits");
    EXPECT_EQ(regions_in(directory_in(child_shm)), 1u);
    EXPECT_EQ(child.decon(), 0);
    EXPECT_EQ(regions_in(directory_in(child_shm)), 0u);
}

// A create that cannot have its memory first takes back that of regions
// whose holders died, however far its sweeps are from their files.
TEST_F(LinuxRegions, ACreateShortOfMemoryTakesBackThatOfDeadHolders) {
    if (std::string why = why_no_small_shm(); !why.empty()) GTEST_SKIP() << why;
    Child creator(with_small_shm);
    std::string directory = directory_in(shm_of(creator));
    // Its first create sweeps at once, while there is nothing to take.
    ASSERT_EQ(creator.write(unique_name("first"), "swept", page), 0);
    // Entries enough that its next sweeps reach the dead holder's file late.
    std::string fillers = "for i in $(seq 300); do : > " + directory + "/filler-$i; done";
    ASSERT_EQ(std::system(fillers.c_str()), 0);
    {
        Child holder({"nsenter", "--mount=/proc/" + std::to_string(creator.process_id()) + "/ns/mnt"});
        ASSERT_EQ(holder.write(unique_name("dead-holder"), "held until killed", 2 << 20), 0);
        holder.kill();
    }
    EXPECT_EQ(regions_in(directory), 2u);
    EXPECT_EQ(creator.write(unique_name("needs-its-memory"), "fits once it is back", 2 << 20), 0);
    EXPECT_EQ(regions_in(directory), 2u);
    EXPECT_EQ(creator.decon(), 0);
}

// A full /dev/shm and a directory of many entries that its sweeps cannot
// take (another user's, as root may leave them there) cost a create that
// cannot have its memory a bounded sweep, and a create that fails again at
// once no sweep at all.
TEST_F(LinuxRegions, AFailingCreateInAFullDirectoryCostsLittle) {
    if (std::string why = why_no_small_shm(); !why.empty()) GTEST_SKIP() << why;
    Child creator(with_small_shm);
    std::string child_shm = shm_of(creator);
    ASSERT_EQ(creator.write(unique_name("first"), "made before the directory filled up", page), 0);

    constexpr int planted = 100000;
    for (int i = 0; i < planted; ++i) {
        char file_name[17];
        std::snprintf(file_name, sizeof file_name, "%016x", i);
        std::string path = directory_in(child_shm) + "/" + file_name;
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        close(fd);
    }
    // What memory is left goes to a file of another name.
    int filler = open((child_shm + "/filler").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    for (off_t size = 0; posix_fallocate(filler, size, page) == 0;) size += page;
    close(filler);

    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // A sweep of every entry costs far more of the child's own time.
        Child::TimedResult written = creator.timed_write(unique_name("no-room"), "no room for it", 64 * page);
        EXPECT_EQ(written.result, -2);
        EXPECT_LT(written.own_ms, 50);
    }
}

// Another user's files at the paths of this user's directory, made before
// this user's first call, are passed over: calls work, and this user's
// processes share one directory and so one turn table, also once those files
// are gone again and a gap is left where they were.
TEST_F(LinuxRegions, AnotherUsersFilesAtTheDirectorysPathsArePassedOverRunsAlone) {
    if (std::string why = why_no_small_shm(); !why.empty()) GTEST_SKIP() << why;
    Child first(with_small_shm);
    // A read of a name that nobody holds makes nothing, and is answered once
    // the child's /dev/shm is its own.
    ASSERT_EQ(first.read(unique_name("nothing-yet")).result, -1);
    std::string child_shm = shm_of(first);
    struct stat own_shm, host_shm;
    ASSERT_EQ(stat(child_shm.c_str(), &own_shm), 0);
    ASSERT_EQ(stat("/dev/shm", &host_shm), 0);
    ASSERT_NE(own_shm.st_dev, host_shm.st_dev);
    auto directory_path = [&](unsigned number) {
        char path[files::path_size];
        files::user_directory_path(geteuid(), number, path);
        return child_shm + (path + std::strlen(files::shm_directory));
    };
    std::string name = unique_name("beside-squatters");
    std::string region_file_name = path_of(name).substr(path_of(name).rfind('/'));
    // A file open to all at number 0; a directory open to all at number 1,
    // with a file where the region would be.
    for (const std::string& path : {directory_path(0), directory_path(1) + region_file_name}) {
        if (path != directory_path(0)) {
            ASSERT_EQ(mkdir(directory_path(1).c_str(), 0777), 0);
            ASSERT_EQ(chmod(directory_path(1).c_str(), 0777), 0);
            ASSERT_EQ(chown(directory_path(1).c_str(), 65534, 65534), 0);
        }
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        ASSERT_EQ(fchmod(fd, 0666), 0);
        ASSERT_EQ(fchown(fd, 65534, 65534), 0);
        close(fd);
    }
    EXPECT_EQ(first.write(name, "whole", page), 0);
    EXPECT_EQ(first.read(name).text, "whole");
    struct stat directory;
    ASSERT_EQ(lstat(directory_path(2).c_str(), &directory), 0);
    EXPECT_TRUE(S_ISDIR(directory.st_mode));
    EXPECT_EQ(directory.st_uid, geteuid());
    EXPECT_EQ(directory.st_mode & 07777, 0700u);
    EXPECT_EQ(read_file(directory_path(1) + region_file_name), std::string(1 << 20, '\0')) << "a squatter's file was used";

    ASSERT_EQ(unlink(directory_path(0).c_str()), 0);
    ASSERT_EQ(unlink((directory_path(1) + region_file_name).c_str()), 0);
    ASSERT_EQ(rmdir(directory_path(1).c_str()), 0);
    Child second({"nsenter", "--mount=/proc/" + std::to_string(first.process_id()) + "/ns/mnt"});
    // The second takes its turn in the first's table: it waits for the
    // first's write, stopped midway, for the bound.
    ASSERT_TRUE(first.stall(name));
    auto started = Clock::now();
    EXPECT_EQ(second.write(name, "while the first writes", page), -5);
    EXPECT_GE(elapsed_ms(started), static_cast<long>(kestrum::platform::wait_bound_ms) - 10);
    EXPECT_NE(access(directory_path(0).c_str(), F_OK), 0) << "a second directory was made";
    first.kill();
    EXPECT_EQ(second.write(name, "after the first", page), 0);
    EXPECT_EQ(second.read(name).text, "after the first");
}

// All of a user's files removed under a holder, turn table, regions and the
// directory that holds them, as logind's RemoveIPC removes them at the
// user's last logout, and then, in the second case, another user's directory
// put where the user's was: the holder's next write puts its region back,
// joining the one that a process started since made, and a reader that read
// before finds it too; all move to the newcomer's table, so they still take
// turns: a reader never sees a mix of texts.
TEST_F(LinuxRegions, AUsersFilesAllRemovedUnderAHolderSplitNoProcesses) {
    if (std::string why = why_no_small_shm(); !why.empty()) GTEST_SKIP() << why;
    constexpr std::size_t length = 256 << 10;
    constexpr int churn_ms = 300;
    for (bool squatted : {false, true}) {
        SCOPED_TRACE(squatted ? "another user's directory in its place" : "nothing in its place");
        Child holder(with_small_shm);
        std::string name = unique_name("all-removed");
        ASSERT_EQ(holder.write(name, "before", length + 1), 0);
        const std::vector<std::string> beside_holder = {
            "nsenter", "--mount=/proc/" + std::to_string(holder.process_id()) + "/ns/mnt"};
        Child reader(beside_holder);
        ASSERT_EQ(reader.read(name).text, "before");

        std::string directory = directory_in(shm_of(holder));
        std::size_t removed = 0;
        if (DIR* listing = opendir(directory.c_str())) {
            while (dirent* entry = readdir(listing)) {
                std::string path = directory + "/" + entry->d_name;
                struct stat file;
                if (lstat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode)) removed += unlink(path.c_str()) == 0;
            }
            closedir(listing);
        }
        ASSERT_EQ(removed, 2u) << "the turn table and the region";
        ASSERT_EQ(rmdir(directory.c_str()), 0);
        if (squatted) {
            ASSERT_EQ(mkdir(directory.c_str(), 0777), 0);
            ASSERT_EQ(chmod(directory.c_str(), 0777), 0);
            ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
        }

        Child newcomer(beside_holder);
        EXPECT_EQ(newcomer.write(name, "the newcomer's", length + 1), 0);
        EXPECT_EQ(holder.write(name, "the holder's", length + 1), 0);
        EXPECT_EQ(newcomer.read(name).text, "the holder's");
        EXPECT_EQ(reader.read(name).text, "the holder's");

        // A text of the churn's own, so that a read before its first write
        // does not count as a mix.
        ASSERT_EQ(holder.write(name, std::string(length, 'A'), length + 1), 0);

        holder.begin_churn(name, length, 0, churn_ms);
        newcomer.begin_churn(name, length, 2, churn_ms);
        reader.begin_watch(name, length, churn_ms);
        std::vector<long> read = reader.finish_counts();
        ASSERT_EQ(read.size(), 3u);
        EXPECT_EQ(read[1], 0) << "mixed reads of " << read[0];
        EXPECT_GT(read[0] - read[2], 0) << "no read succeeded";
        for (Child* writer : {&holder, &newcomer}) {
            std::vector<long> wrote = writer->finish_counts();
            ASSERT_EQ(wrote.size(), 2u);
            EXPECT_EQ(wrote[1], 0) << "failed writes of " << wrote[0];
        }
    }
}

}  // namespace

// Turns and their holders: what is told of a holder comes from a lock that
// the kernel drops when the holder ends, runs exec or was never there, so no
// token, pid or namespace can keep a name's turn for good.
namespace turns {

kestrum::Turn& turn_of(const std::string& name) {
    kestrum::Turn* turn = kestrum::turn_for(kestrum::hash_of(name.data(), name.size()));
    if (turn == nullptr) throw std::runtime_error("no turn table");
    return *turn;
}

// Leaves `name`'s turn as a writer that `holder` names would, stopped in the
// middle of a write, with `next` claiming the turn after it.
void leave_turn_to(const std::string& name, std::uint64_t holder, std::uint64_t next) {
    kestrum::Turn& turn = turn_of(name);
    turn.holder.store(holder);
    turn.next.store(next);
    std::uint64_t sequence = turn.sequence.load();
    turn.sequence.store(sequence % 2 == 0 ? sequence + 1 : sequence);
}

// A writer of `name` stopped in the middle of a write in `writer`, and then
// ended however `end` ends it: a write of the name's holder here takes its
// turn over without waiting out the bound, and the text is whole again.
template <typename End>
void expect_turn_taken_over_after(Child& writer, const std::string& name, End end) {
    ASSERT_TRUE(writer.stall(name));
    end(writer);
    OwnTime took;
    EXPECT_EQ(write_here("after the writer", name), 0);
    EXPECT_LT(took.ms(), static_cast<long>(kestrum::platform::wait_bound_ms) / 2);
    expect_text(name, "after the writer");
}

}  // namespace turns

// A turn left to a token that names no live process of the library's, as a
// process killed mid-write or garbage in the table leaves it, is taken over
// at once, as is a claim of the next turn by such a token. Only a live
// process's own token holds a turn.
TEST_F(LinuxRegions, OnlyALiveHoldersTokenHoldsATurnRunsAlone) {
    std::string name = unique_name("garbage-holder");
    ASSERT_EQ(write_here("before", name), 0);
    std::uint64_t live = 0;
    {
        Child writer;
        ASSERT_TRUE(writer.stall(name + "-live"));
        live = turns::turn_of(name + "-live").holder.load();
        writer.kill();
    }
    ASSERT_NE(live, 0u);
    // Process 1 as tokens once named processes: its id and the low half of
    // its start time (field 22 of /proc/1/stat).
    std::string stat = read_file("/proc/1/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    const std::uint64_t pid_1 = (std::stoull(field) & 0xffffffffu) << 32 | 1;
    const struct {
        const char* what;
        std::uint64_t holder;
    } tokens[] = {
        {"pid 1", pid_1},
        {"a slot beyond the table's", std::uint64_t{1} << 60 | 5},
        {"a slot without a nonce", live & ~std::uint64_t{0xffffffff}},
        {"a killed process's slot", live},
        {"every bit set", ~std::uint64_t{0}},
    };
    for (const auto& token : tokens) {
        SCOPED_TRACE(token.what);
        turns::leave_turn_to(name, token.holder, token.holder);
        // A claim that was respected would hold each write up for half the
        // bound.
        OwnTime took;
        EXPECT_EQ(write_here(std::string("after ") + token.what, name), 0);
        EXPECT_LT(took.ms(), static_cast<long>(kestrum::platform::wait_bound_ms) / 3);
        expect_text(name, std::string("after ") + token.what);
        turns::leave_turn_to(name, 0, token.holder);
        took.restart();
        EXPECT_EQ(write_here("past the claim", name), 0);
        EXPECT_LT(took.ms(), static_cast<long>(kestrum::platform::wait_bound_ms) / 3);
    }
}

// A writer ended in the middle of a write, in any of the ways that leave
// nothing to ask /proc about or leave its pid alive: exec from another
// thread, a kill in a PID namespace of its own that still sees this one's
// /proc, a life without /proc at all.
TEST_F(LinuxRegions, AWriterEndedMidWriteHoldsNoTurnHoweverItEndedRunsAlone) {
    {
        SCOPED_TRACE("exec");
        std::string name = unique_name("exec-mid-write");
        ASSERT_EQ(write_here("before", name), 0);
        Child writer;
        turns::expect_turn_taken_over_after(writer, name, [](Child& child) { child.begin("exec x3330"); });
        writer.kill();
    }
    if (!running_as_root()) GTEST_SKIP() << "namespaces need root";
    {
        SCOPED_TRACE("PID namespace");
        std::string name = unique_name("pid-namespace");
        ASSERT_EQ(write_here("before", name), 0);
        Child writer({"unshare", "--pid", "--fork", "--kill-child", "--"});
        turns::expect_turn_taken_over_after(writer, name, [](Child& child) { child.kill(); });
    }
    {
        SCOPED_TRACE("no /proc");
        std::string name = unique_name("no-proc");
        ASSERT_EQ(write_here("before", name), 0);
        Child writer({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                      "umount -l /proc && exec \"$@\"", "sh"});
        EXPECT_EQ(writer.write(name, "from a process without /proc", page), 0);
        expect_text(name, "from a process without /proc");
        EXPECT_EQ(writer.read(name).text, "from a process without /proc");
        turns::expect_turn_taken_over_after(writer, name, [](Child& child) { child.kill(); });
    }
}

namespace signals {

std::atomic<int> handler_done{0};
std::atomic<int> handler_refused{0};
std::atomic<int> handler_odd{0};
char handler_name[64];

// Registers, updates, reads and gives up, from a signal handler that lands
// wherever the thread it interrupts happens to be, in the library or not.
void call_from_handler(int) {
    static int round = 0;
    char buffer[64];
    int result = 0;
    switch (round++ % 4) {
        case 0: result = library().write("from the handler", handler_name, page, 0); break;
        case 1: result = library().read(buffer, handler_name, 0, 0); break;
        case 2: result = library().decon(0, 0, 0, 0); break;
        default: result = library().write("again from the handler", handler_name, page, 0); break;
    }
    if (result == 0) {
        ++handler_done;
    } else if (result == -1) {
        ++handler_refused;
    } else {
        ++handler_odd;
    }
}

}  // namespace signals

// A call made by a signal handler that interrupted a call of the same thread
// returns -1 at once: it neither deadlocks on the interrupted call's locks
// nor frees them. The thread goes on; calls the handler made between calls
// of the thread did their work. Run in a child made by fork, which a hang
// cannot keep: it is killed after a while.
TEST_F(LinuxRegions, ACallFromAHandlerThatInterruptedOneReturnsAtOnce) {
    std::string own = unique_name("interrupted");
    std::snprintf(signals::handler_name, sizeof signals::handler_name, "%s", unique_name("handler").c_str());
    // Loaded first: a handler that lands in the loader's allocations would
    // break them.
    library();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        struct sigaction action = {};
        action.sa_handler = signals::call_from_handler;
        sigaction(SIGALRM, &action, nullptr);
        itimerval every = {{0, 50}, {0, 50}};
        setitimer(ITIMER_REAL, &every, nullptr);
        long calls = 0;
        long failed = 0;
        for (auto end = Clock::now() + std::chrono::milliseconds(400); Clock::now() < end; ++calls) {
            std::string text = "round " + std::to_string(calls);
            // The handler's mmfdecon may have let go of the name, which the
            // write then makes again.
            failed += library().write(text.c_str(), own.c_str(), page, 0) != 0;
            failed += library().write(text.c_str(), (own + std::to_string(calls % 200)).c_str(), page, 0) != 0;
        }
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        int ends_whole = library().write("the end", own.c_str(), page, 0);
        long line[6] = {calls, failed, signals::handler_done, signals::handler_refused, signals::handler_odd,
                        ends_whole};
        _exit(write(report[1], line, sizeof line) == sizeof line ? 0 : 1);
    }
    close(report[1]);
    long line[6] = {};
    pollfd wait_for = {report[0], POLLIN, 0};
    bool reported = poll(&wait_for, 1, 20000) == 1 && read(report[0], line, sizeof line) == sizeof line;
    if (!reported) kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(report[0]);
    ASSERT_TRUE(reported) << "a call hung";
    EXPECT_GT(line[0], 0);
    EXPECT_EQ(line[1], 0) << "of " << line[0] << " rounds";
    EXPECT_GT(line[2], 0) << "no call of the handler's did its work";
    EXPECT_GT(line[3], 0) << "no call of the handler's interrupted one";
    EXPECT_EQ(line[4], 0);
    EXPECT_EQ(line[5], 0);
}

// A child made by a fork that runs no fork handlers (glibc's _Fork, the
// system call itself) forgets its parent's table before anything else: its
// mmfdecon leaves the parent's region as it was, and its own writes hold
// its own regions.
TEST_F(LinuxRegions, AChildOfAnyForkLeavesItsParentsRegionsBe) {
    const struct {
        const char* what;
        pid_t (*fork_without_handlers)();
    } forks[] = {
        {"_Fork", [] { return _Fork(); }},
        {"the fork system call", [] { return static_cast<pid_t>(syscall(SYS_fork)); }},
    };
    for (const auto& way : forks) {
        SCOPED_TRACE(way.what);
        std::string name = unique_name("fork-parent");
        std::string childs = unique_name("fork-child");
        ASSERT_EQ(write_here("the parent's", name), 0);
        pid_t child = way.fork_without_handlers();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int decon = library().decon(0, 0, 0, 0);
            int wrote = library().write("the child's", childs.c_str(), page, 0);
            char buffer[64] = {};
            int read = library().read(buffer, name.c_str(), 0, 0);
            _exit(decon == 0 && wrote == 0 && read == 0 && std::strcmp(buffer, "the parent's") == 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        expect_text(name, "the parent's");
        EXPECT_EQ(write_here("the parent's, updated", name), 0);
        Child reader;
        EXPECT_EQ(reader.read(name).text, "the parent's, updated");
        // The child's region went with the child.
        EXPECT_EQ(reader.read(childs).result, -1);
        library().decon(0, 0, 0, 0);
    }
}

namespace jumps {

sigjmp_buf back_to_the_call_site;
std::atomic<long> taken{0};

void jump_out(int) {
    ++taken;
    siglongjmp(back_to_the_call_site, 1);
}

}  // namespace jumps

// A timeout that leaves a call by siglongjmp from its signal handler, as the
// old idiom does, at whatever point of a long write it lands: the next call
// of the thread, made from where the first was, gives back what the one
// left behind held, so the thread goes on, and a process that writes the
// name after it is not held up, also while the jumping process lives on.
TEST_F(LinuxRegions, ACallLeftByLongjmpHoldsNothingOnceTheThreadCallsAgain) {
    std::string name = unique_name("jumped");
    // Loaded first: a jump out of the loader's allocations would break them.
    library();
    int report[2], done[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        close(done[1]);
        struct sigaction action = {};
        action.sa_handler = jumps::jump_out;
        sigaction(SIGALRM, &action, nullptr);
        // Long enough that a timer of a few milliseconds lands in the middle
        // of a write, before, in or after its copy.
        constexpr int size = 64 << 20;
        const std::string long_text(size - 1, 'j');
        long failed = 0;
        failed += library().write("first", name.c_str(), size, 0) != 0;
        for (volatile int delay_us = 500; delay_us < 16000; delay_us = delay_us + 500) {
            if (sigsetjmp(jumps::back_to_the_call_site, 1) == 0) {
                itimerval once = {{0, 0}, {0, delay_us}};
                setitimer(ITIMER_REAL, &once, nullptr);
                library().write(long_text.c_str(), name.c_str(), size, 0);
                itimerval off = {};
                setitimer(ITIMER_REAL, &off, nullptr);
            }
            failed += library().write("after the timer", name.c_str(), size, 0) != 0;
        }
        int last = library().write("the jumper's last", name.c_str(), size, 0);
        long line[3] = {jumps::taken, failed, last};
        if (write(report[1], line, sizeof line) != sizeof line) _exit(1);
        char byte;
        _exit(read(done[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(report[1]);
    close(done[0]);
    long line[3] = {};
    pollfd wait_for = {report[0], POLLIN, 0};
    bool reported = poll(&wait_for, 1, 20000) == 1 && read(report[0], line, sizeof line) == sizeof line;
    if (reported) {
        EXPECT_GT(line[0], 0) << "no jump was taken";
        EXPECT_EQ(line[1], 0) << "calls failed after " << line[0] << " jumps";
        EXPECT_EQ(line[2], 0);
        expect_text(name, "the jumper's last");
        OwnTime took;
        EXPECT_EQ(write_here("after the jumper", name, 64 << 20), 0);
        EXPECT_LT(took.ms(), static_cast<long>(kestrum::platform::wait_bound_ms) / 2);
        expect_text(name, "after the jumper");
    } else {
        kill(child, SIGKILL);
    }
    close(done[1]);
    waitpid(child, nullptr, 0);
    close(report[0]);
    ASSERT_TRUE(reported) << "a call hung";
}

// A process with no descriptor to spare still tells a holder that died from
// a live one, and takes its turn over.
TEST_F(LinuxRegions, AProcessWithoutDescriptorsToSpareTakesOverADeadWritersTurnRunsAlone) {
    std::string name = unique_name("no-descriptors");
    ASSERT_EQ(write_here("before", name), 0);
    int ready[2], go[2], report[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Registered while descriptors are to be had; then none are left.
        int registered = library().write("the child's", name.c_str(), page, 0);
        OwnTime took;
        while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        char byte = registered == 0 ? 1 : 0;
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(1);
        took.restart();
        long line[2] = {library().write("without descriptors", name.c_str(), page, 0), took.ms()};
        _exit(write(report[1], line, sizeof line) == sizeof line ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1) << "the child could not register the name";
    {
        Child writer;
        ASSERT_TRUE(writer.stall(name));
        writer.kill();
    }
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    long line[2] = {-9, -9};
    EXPECT_EQ(read(report[0], line, sizeof line), static_cast<ssize_t>(sizeof line));
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], report[0], report[1]}) close(fd);
    EXPECT_EQ(line[0], 0);
    EXPECT_LT(line[1], static_cast<long>(kestrum::platform::wait_bound_ms) / 2);
    expect_text(name, "without descriptors");
}

namespace {

// The descriptors of this process open on the file at `path`, or on the one
// that was there and has been removed since.
std::vector<int> descriptors_of(const std::string& path) {
    std::vector<int> found;
    if (DIR* listing = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(listing)) {
            char target[PATH_MAX];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length <= 0) continue;
            target[length] = '\0';
            if (path == target || path + " (deleted)" == target) found.push_back(std::atoi(entry->d_name));
        }
        closedir(listing);
    }
    return found;
}

// True when `fd` is open on the file whose status is `file`.
bool is_open_on(int fd, const struct stat& file) {
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

}  // namespace

// A read of a region read before reuses its descriptor, and still finds a
// region whose holder let go, or died, gone at once: the descriptor is then
// given up, and keeps no memory of the removed file.
TEST_F(LinuxRegions, AReadWithItsDescriptorKeptFindsARegionGoneAtOnceWhenItsHolderLetGoOrDied) {
    std::string let_go = unique_name("kept-let-go");
    std::string died = unique_name("kept-died");
    Child leaver;
    Child victim;
    ASSERT_EQ(leaver.write(let_go, "let go soon", page), 0);
    ASSERT_EQ(victim.write(died, std::string(3 * page, 'd'), 4 * page), 0);
    const std::string let_go_path = path_of(let_go);
    const std::string died_path = path_of(died);
    for (int round = 0; round < 3; ++round) {
        expect_text(let_go, "let go soon");
        expect_text(died, std::string(3 * page, 'd'));
    }
    std::vector<int> kept = descriptors_of(let_go_path);
    ASSERT_EQ(kept.size(), 1u) << "the reads reuse one descriptor";
    ASSERT_EQ(descriptors_of(died_path).size(), 1u);
    struct stat died_file;
    ASSERT_EQ(stat(died_path.c_str(), &died_file), 0);

    ASSERT_EQ(leaver.decon(), 0);
    {
        OwnTime own_time;
        expect_gone(let_go);
        EXPECT_LT(own_time.ms(), static_cast<long>(kestrum::platform::wait_bound_ms));
    }
    EXPECT_TRUE(descriptors_of(let_go_path).empty()) << "the removed file stays open";

    victim.kill();
    {
        OwnTime own_time;
        expect_gone(died);
        EXPECT_LT(own_time.ms(), static_cast<long>(kestrum::platform::wait_bound_ms));
    }
    EXPECT_TRUE(descriptors_of(died_path).empty()) << "a dead holder's file stays open";
    EXPECT_NE(access(died_path.c_str(), F_OK), 0) << "the read left the dead holder's file behind";
    EXPECT_TRUE(region_files_mentioning(died).empty());
}

// A region made anew under a name whose old descriptor this process kept is
// the one read, with its own capacity.
TEST_F(LinuxRegions, ARegionMadeAnewUnderAKeptNameIsReadWithItsNewCapacity) {
    std::string name = unique_name("kept-made-anew");
    {
        Child first;
        ASSERT_EQ(first.write(name, "small", 16), 0);
        expect_text(name, "small");
        expect_text(name, "small");
        ASSERT_EQ(descriptors_of(path_of(name)).size(), 1u);
        ASSERT_EQ(first.decon(), 0);
    }
    std::string larger(8 * page, 'N');
    Child second;
    ASSERT_EQ(second.write(name, larger, 9 * page), 0);
    expect_text(name, larger);
    expect_text(name, larger);
    EXPECT_EQ(descriptors_of(path_of(name)).size(), 1u);

    // Made anew once more, smaller, by a holder that died in between.
    second.kill();
    Child third;
    ASSERT_EQ(third.write(name, "small again", 16), 0);
    expect_text(name, "small again");
    EXPECT_EQ(third.write(name, std::string(page, 'x'), 16), -4);
    expect_text(name, "small again");
}

// A child made by fork starts with no kept descriptor: its reads open their
// own, and whatever it does with the ones it inherited, the parent's reads
// go on with theirs.
TEST_F(LinuxRegions, AForkedChildsReadsNeitherSeeNorDisturbItsParentsKeptDescriptors) {
    std::string name = unique_name("kept-forked");
    Child holder;
    ASSERT_EQ(holder.write(name, "held elsewhere", page), 0);
    expect_text(name, "held elsewhere");
    const std::string path = path_of(name);
    std::vector<int> kept = descriptors_of(path);
    ASSERT_EQ(kept.size(), 1u);

    int report[2];
    ASSERT_EQ(pipe(report), 0);
    in_forked_child([&] {
        close(report[0]);
        // Its own descriptor comes beside the inherited one.
        ReadBack got = read_here(name);
        std::size_t opened = descriptors_of(path).size();
        // The inherited descriptor is put to another use, as a child may.
        int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
        bool reused = other >= 0 && dup2(other, kept[0]) == kept[0];
        ReadBack again = read_here(name);
        char verdict = got.result == 0 && got.text == "held elsewhere" && opened == 2 && reused &&
                               again.result == 0 && again.text == "held elsewhere"
                           ? 'y'
                           : 'n';
        [[maybe_unused]] ssize_t sent = write(report[1], &verdict, 1);
    });
    close(report[1]);
    char verdict = 'n';
    EXPECT_EQ(read(report[0], &verdict, 1), 1);
    close(report[0]);
    EXPECT_EQ(verdict, 'y') << "the child read through its parent's descriptor, or read wrong";

    struct stat file;
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    EXPECT_TRUE(is_open_on(kept[0], file));
    expect_text(name, "held elsewhere");
    EXPECT_EQ(descriptors_of(path), kept);
}

// A host may close descriptors it does not know, and open other files at
// their numbers: a read then never takes another file's bytes for a text,
// finds the region it names, and leaves the host's files open.
TEST_F(LinuxRegions, AHostThatClosesAndReusesTheKeptDescriptorsNeverReadsAWrongText) {
    std::string first = unique_name("kept-stolen-a");
    std::string second = unique_name("kept-stolen-b");
    std::string third = unique_name("kept-stolen-c");
    Child holder;
    ASSERT_EQ(holder.write(first, "the first text", page), 0);
    ASSERT_EQ(holder.write(second, "the second text", page), 0);
    ASSERT_EQ(holder.write(third, std::string(2 * page, '3'), 4 * page), 0);
    for (const std::string& name : {first, second, third}) ASSERT_EQ(read_here(name).result, 0);
    std::vector<int> first_kept = descriptors_of(path_of(first));
    std::vector<int> second_kept = descriptors_of(path_of(second));
    std::vector<int> third_kept = descriptors_of(path_of(third));
    ASSERT_EQ(first_kept.size(), 1u);
    ASSERT_EQ(second_kept.size(), 1u);
    ASSERT_EQ(third_kept.size(), 1u);

    // The first's number now opens the second's region file, held by its
    // holder; the second's a file of garbage; the third's stays closed.
    std::string garbage_path = "/tmp/" + unique_name("garbage");
    {
        std::ofstream garbage(garbage_path, std::ios::binary);
        garbage << std::string(8 * page, 'g');
    }
    int second_file = open(path_of(second).c_str(), O_RDONLY | O_CLOEXEC);
    int garbage = open(garbage_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(second_file, 0);
    ASSERT_GE(garbage, 0);
    ASSERT_EQ(dup2(second_file, first_kept[0]), first_kept[0]);
    ASSERT_EQ(dup2(garbage, second_kept[0]), second_kept[0]);
    ASSERT_EQ(close(third_kept[0]), 0);
    close(second_file);
    close(garbage);
    struct stat second_status, garbage_status;
    ASSERT_EQ(stat(path_of(second).c_str(), &second_status), 0);
    ASSERT_EQ(stat(garbage_path.c_str(), &garbage_status), 0);

    for (int round = 0; round < 3; ++round) {
        expect_text(first, "the first text");
        expect_text(second, "the second text");
        expect_text(third, std::string(2 * page, '3'));
    }
    EXPECT_TRUE(is_open_on(first_kept[0], second_status)) << "the library closed the host's descriptor";
    EXPECT_TRUE(is_open_on(second_kept[0], garbage_status)) << "the library closed the host's descriptor";
    close(first_kept[0]);
    close(second_kept[0]);
    unlink(garbage_path.c_str());

    ASSERT_EQ(holder.write(first, "the first, later", page), 0);
    expect_text(first, "the first, later");
}

// A region file removed under its holder while this process kept its
// descriptor: the holder's next write puts it back, and the reads after it
// find the file put back, then nothing once the holder lets go.
TEST_F(LinuxRegions, AKeptDescriptorOfAFileRemovedUnderItsHolderGivesWayToTheFilePutBack) {
    std::string name = unique_name("kept-removed");
    const std::string path = path_of(name);
    Child holder;
    ASSERT_EQ(holder.write(name, "before the removal", page), 0);
    expect_text(name, "before the removal");
    std::vector<int> kept = descriptors_of(path);
    ASSERT_EQ(kept.size(), 1u);
    struct stat removed;
    ASSERT_EQ(fstat(kept[0], &removed), 0);
    ASSERT_EQ(unlink(path.c_str()), 0);

    ASSERT_EQ(holder.write(name, "put back", page), 0);
    expect_text(name, "put back");
    struct stat put_back;
    ASSERT_EQ(stat(path.c_str(), &put_back), 0);
    EXPECT_NE(put_back.st_ino, removed.st_ino);
    std::vector<int> now = descriptors_of(path);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_TRUE(is_open_on(now[0], put_back)) << "the removed file is still the one read";
    ASSERT_EQ(holder.write(name, "and later", page), 0);
    expect_text(name, "and later");

    ASSERT_EQ(holder.decon(), 0);
    expect_gone(name);
    EXPECT_TRUE(descriptors_of(path).empty());
}

// A file removed under its holder, and a new region made at its path by
// another process: a process that kept a descriptor of the old file finds
// the name gone, then reads the new region, as a read by path does, never
// the text that only the old file's holder still holds.
TEST_F(LinuxRegions, AKeptDescriptorOfAFileRemovedUnderItsHolderNeverHidesANewRegion) {
    std::string name = unique_name("kept-replaced");
    const std::string path = path_of(name);
    Child holder;
    ASSERT_EQ(holder.write(name, "in the old file", page), 0);
    expect_text(name, "in the old file");
    ASSERT_EQ(descriptors_of(path).size(), 1u);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(read_here(name).result, -1) << "the removed file is still read";

    Child maker;
    ASSERT_EQ(maker.write(name, "in the new file", 4 * page), 0);
    EXPECT_EQ(read_here(name).text, "in the new file");
    EXPECT_EQ(holder.read(name).text, "in the new file");

    ASSERT_EQ(maker.decon(), 0);
    ASSERT_EQ(holder.decon(), 0);
    expect_gone(name);
}
