// The staging files the launcher writes beside their targets, one suffix a
// kind. An interrupted run leaves them behind and the start-up sweeps settle
// them by these suffixes, so every place that writes or finds one names it
// through this table.
#pragma once

#include <string>

enum class Staging {
    source,  // a pack archive of a patch, waiting to be merged: NAME.qar.source
    temp,    // a pack archive being rebuilt: NAME.temp beside NAME.qar
    backup,  // a copy saved before a game file is replaced
    arrange, // a saved copy whose replacement is complete
    copying, // a game file being written, renamed over its target when whole
};

// The suffix of a kind, with its dot.
const char* StagingSuffix(Staging kind);
// A target's staging file of the kind: the suffix appended.
std::string StagingPath(const std::string& target, Staging kind);
// Where the rebuild of a pack archive is written: ".qar" replaced by ".temp".
std::string RebuildPath(const std::string& packPath);

// A name is marked when it ends with the staging suffix, in any case, after a
// plain name of at least one character: every name the launcher and the game
// make is NAME followed by it, and a game file such as ui.template.xml,
// config.backup.ini or a hidden ".backup" is never taken for one.
bool HasSuffix(const std::string& name, const std::string& suffix);
bool HasSuffix(const std::string& name, Staging kind);
// A name the launcher stages under: any staging suffix, or a merge journal's.
bool IsStagingName(const std::string& name);
// The name with its ending from (any case) replaced by to; unchanged when it
// does not end so.
std::string ReplaceSuffix(const std::string& name, const std::string& from, const std::string& to);
