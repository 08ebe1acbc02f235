// Starting the game client and its settings program.
#pragma once

#include <string>

// The game's fixed switches.
extern const char kGameSwitches[];

// Starts release/kx.exe; a game that cannot be started ends the process
// with CannotRunKx_exe (524). Callers end the process right after.
void RunGame();
// Starts release/kxConfig.exe; a failure is ignored.
void OpenGameSettings();
