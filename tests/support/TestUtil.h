// Helpers shared by the tests: temporary folders, whole-file reads and writes,
// and running a program with its output captured.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kxtest {

// A fresh folder removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // The folder with a trailing "/".
    const std::string& Path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
// Waits until a file exists (a program started in the background writes it); false after the limit.
bool WaitForFile(const std::string& path, int seconds = 5);
// n bytes that deflate cannot shrink, the same for the same seed.
std::string RandomBytes(size_t n, unsigned seed);
// Zips everything below folder (Info-ZIP, paths relative to folder) into archive.
bool ZipFolder(const std::string& folder, const std::string& archive);
// The names in a folder, sorted (no temporary file may be left beside a target).
std::vector<std::string> Names(const std::string& folder);

struct RunResult {
    int exitCode = -1; // -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs a program with extra environment values (an empty value unsets),
// waiting at most timeoutSeconds (then it is killed).
// The environment of a headless launcher run in tests: its lock and
// registry folders below root (root/run, root/cfg), no display, no start
// pause, 3-second HTTP time-outs.
std::map<std::string, std::string> HeadlessLauncherEnv(const std::string& root);

// In a child after fork: becomes the program argv[0] (a path), or ends with 127.
[[noreturn]] void ExecProgram(const std::vector<std::string>& argv);

RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {}, int timeoutSeconds = 30,
              const std::string& workingFolder = "");

} // namespace kxtest

namespace kxtest {

// A complete updater.config.xml: every key with its own name as text (URLs
// pointing at loopback), changed by the overrides; an override of "-" leaves
// the key out.
std::string ConfigXml(const std::map<std::string, std::string>& overrides = {});

} // namespace kxtest
