// Processes: our own executable, the running programs, program start and exit.
#pragma once

#include <string>
#include <vector>

namespace nym {

// Full path of the running executable (/proc/self/exe); empty when unknown.
std::string GetExecutablePath();

// The executable file name of every running process, in /proc order: the
// base name of its exe link, else of argv[0], else its comm.
// Empty when /proc cannot be read.
std::vector<std::string> ListProcessNames();

// Starts a program detached from us (its own session, standard input from
// /dev/null) in the given working folder. The parameters are split at blanks.
// True when the program was started.
bool StartProgram(const std::string& file, const std::string& parameters,
                  const std::string& workingFolder);

// A child process the caller waits for and stops (tools that run a server).
// Returns the process id, or -1 when it could not be started.
int SpawnChild(const std::vector<std::string>& argv);
// Stops a child with SIGTERM and waits for it.
void StopChild(int pid);
// Whether a child has ended (it is then reaped): *exitCode is its status,
// or -1 when a signal ended it.
bool ChildEnded(int pid, int* exitCode);
// Blocks until SIGINT or SIGTERM arrives.
void WaitForInterrupt();
// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();
// Whether something accepts connections on the port of 127.0.0.1.
bool LoopbackPortAnswers(int port);

// The width in columns of the terminal that file descriptor fd writes to,
// asked anew each time (the player may resize it); 0 when fd is no terminal
// or the terminal does not say.
int TerminalColumns(int fd);

// Linux has no Windows version number: always 0.
int GetOsMajorVersion();

// Ends the process at once with the exit code, after flushing standard streams.
[[noreturn]] void ExitProcess(int code);

} // namespace nym
