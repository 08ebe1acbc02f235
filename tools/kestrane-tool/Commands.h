// Subcommands of kestrane-tool. Each returns the process's exit status:
// 0 success, 1 usage error, 2 zip error, 3 file error.
#pragma once

#include <string>
#include <vector>

using Args = std::vector<std::string>;

// kUsage is what a command returns for arguments it does not take; the tool
// then prints its usage and exits with 1.
enum ExitStatus {
    kUsage = -1,
    kExitOk = 0,
    kExitFailed = 1,
    kExitZip = 2,
    kExitFile = 3,
    kExitNotFound = 4
};

int ZipCommand(const Args& args);
int QarCommand(const Args& args);
int FetchCommand(const Args& args);
int MkpatchCommand(const Args& args);
int ServeCommand(const Args& args);
int KeygenCommand(const Args& args);
int SignCommand(const Args& args);
int ReleaseCommand(const Args& args);

// Runs a command body, turning the layer's exceptions into their exit status
// and message.
template <typename Body> int Guarded(Body body);

// Takes "--name VALUE" out of args; false when absent.
bool TakeOption(Args& args, const std::string& name, std::string* value);
// Takes every "--name VALUE" out of args (an option given once per key).
std::vector<std::string> TakeOptions(Args& args, const std::string& name);
