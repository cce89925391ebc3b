// What only the native build can show: names that are paths elsewhere,
// holders killed outright, other users, and a shared-memory file system too
// small for a region.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "local_calls.h"
#include "platform/linux/files.h"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The region files under `directory` whose bytes mention `needle` (every
// region file keeps its own name), owned by `owner`.
std::vector<std::string> region_files_mentioning(const std::string& needle, uid_t owner = geteuid(),
                                                 const std::string& directory = "/dev/shm") {
    std::vector<std::string> found;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return found;
    while (dirent* entry = readdir(listing)) {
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

// Region files only: the turn table that every process shares stays.
std::size_t regions_in(const std::string& directory) {
    std::size_t count = 0;
    if (DIR* listing = opendir(directory.c_str())) {
        while (dirent* entry = readdir(listing)) {
            count += entry->d_name[0] != '.' && std::strncmp(entry->d_name, "kestrum-turns-", 14) != 0;
        }
        closedir(listing);
    }
    return count;
}

// True once no region file mentions `needle`. Another test's process may be
// the one whose sweep removes a file, a moment after this one looked.
bool files_go_soon(const std::string& needle) {
    for (int tries = 0; tries < 200; ++tries) {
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

class PosixRegions : public ::testing::Test {
protected:
    void TearDown() override { library().decon(0, 0, 0, 0); }
};

TEST_F(PosixRegions, EveryByteStringIsANameOfItsOwn) {
    std::string prefix = unique_name("");
    std::vector<std::string> names = {
        "/",  ".",  "..", prefix + "/../../../tmp/escaped", prefix + "a/b", prefix + "a\\b", prefix + "%2F",
        prefix + "%", prefix + " spaced name ", prefix + "\x80\xfe\xff", prefix + "CASE", prefix + "case",
        prefix + std::string(255 - prefix.size() - 1, 'n') + "a",
        prefix + std::string(255 - prefix.size() - 1, 'n') + "b",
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
TEST_F(PosixRegions, RegionFileWithoutAZeroIsNotRead) {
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

TEST_F(PosixRegions, KilledHolderLeavesNothingAndTheNameIsCreatedAfresh) {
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

    // Creating any region gives back the memory of regions nobody holds,
    // without their names being used again.
    std::string other = unique_name("other");
    EXPECT_EQ(write_here("another region", other), 0);
    EXPECT_TRUE(files_go_soon(name));
    EXPECT_EQ(read_here(name).result, -1);

    std::string larger(page + 100, 'L');
    EXPECT_EQ(write_here(larger, name, 2 * page), 0);
    EXPECT_EQ(read_here(name).text, larger);
    library().decon(0, 0, 0, 0);
    EXPECT_TRUE(files_go_soon(name));
}

TEST_F(PosixRegions, AnotherUserCanNeitherReadNorTakeOverARegion) {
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

    // Once the region is gone, the stranger may put something of its own
    // where it lived; it is never taken for this user's region.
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
        ASSERT_EQ(std::system(shell_as_nobody(plant.command).c_str()), 0);
        EXPECT_EQ(write_here("mine", name), -2);
        EXPECT_EQ(read_here(name).result, -1);
        unlink(path.c_str());
    }
    EXPECT_EQ(read_file(target), "untouched");
    unlink(target.c_str());
}

TEST_F(PosixRegions, RegionLargerThanTheMemoryLeftIsRefusedWhenCreated) {
    if (!running_as_root()) GTEST_SKIP() << "needs root to mount a small /dev/shm";
    if (std::system("unshare --mount --propagation private true 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot make a private mount namespace here";
    }
    // The child sees a /dev/shm of 1 MiB of its own.
    Child child({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                 "mount -t tmpfs -o size=1m kestrum-test /dev/shm && exec \"$0\" \"$@\""});
    std::string child_shm = "/proc/" + std::to_string(child.process_id()) + "/root/dev/shm";
    std::string name = unique_name("too-big");

    EXPECT_EQ(child.write(name, "text", 8 << 20), -2);
    EXPECT_EQ(regions_in(child_shm), 0u);
    EXPECT_EQ(child.write(name, "fits", 256 << 10), 0);
    EXPECT_EQ(child.read(name).text, "fits");
    EXPECT_EQ(regions_in(child_shm), 1u);
    EXPECT_EQ(child.decon(), 0);
    EXPECT_EQ(regions_in(child_shm), 0u);
}

}  // namespace
