// The names of files: those the patch server publishes (relative to its
// address) and those the launcher keeps in the installation folder. Every
// place that reads, writes, fetches or recognises one names it here.
//
// This room (formats) holds what the server publishes, parsed and written:
// these names, the revision lists, the release manifest and table, minisign
// keys and signatures, and the line splitter. Errors: a parser returns
// std::optional or a truth value; nothing here logs, throws or ends the
// process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The server's lists, fetched by every run.
constexpr char kHistoryList[] = "revisions_v2.txt";
constexpr char kPreparedList[] = "prepare_revision_v2.txt";
constexpr char kPackList[] = "QAR_FOLDER/qar_file_list.txt";
constexpr char kPackListFolder[] = "QAR_FOLDER/";
// Where a run keeps the pack list in the installation folder.
constexpr char kPackListLocal[] = "qar_file_list.txt";
// The signed release manifest and its signature.
constexpr char kManifestName[] = "release_manifest.txt";
constexpr char kManifestSignatureName[] = "release_manifest.txt.minisig";
// A further key's signature of a signed file: "FILE.KEYID.minisig" (the key
// id as minisign shows it). FILE.minisig holds the first key's, where
// launchers that know a single key look.
std::string KeySignatureName(const std::string& signedFile, const std::string& keyIdText);
// "tables/8.txt": where the release table of a revision lies.
constexpr char kTableFolder[] = "tables/";
std::string ReleaseTableName(uint32_t revision);
// "deltas/8.zip" and "deltas/8.txt": a revision's binary deltas (one stored
// entry per file) and their index.
constexpr char kDeltaFolder[] = "deltas/";
std::string DeltaArchiveName(uint32_t revision);
std::string DeltaIndexName(uint32_t revision);
// "lists/<SHA-256 hex>.txt": a list published again under a name its
// content gives, never rewritten, which any cache may keep for ever.
constexpr char kContentListFolder[] = "lists/";
std::string ContentListName(const std::string& sha256Hex);
// A name the server publishes anew with every release (the lists, the
// release manifest and its signatures): a cache may hold an old copy of it.
// Every other name (patches, volumes, tables, full archives, deltas,
// content-named lists) is the same file for good.
bool IsRewrittenName(const std::string& remoteName);

// The launcher's own files in the installation folder: all their names
// start with kLauncherPrefix, and its programs' with kProgramPrefix.
constexpr char kLauncherPrefix[] = "updater";
constexpr char kProgramPrefix[] = "kestrane-";
constexpr char kConfigFileName[] = "updater.config.xml";
constexpr char kOptionFileName[] = "updater.option.xml";
constexpr char kRevisionFileName[] = "updater.revision.txt";
// The installation's copy of the accepted release serials.
constexpr char kSerialCopyName[] = "updater.serial.txt";
// The pack archives an update failed on, repaired at the next start.
constexpr char kHealListName[] = "updater.heal.txt";
// The staging files of the update in progress, named before each is made:
// the start-up sweeps act on these names only.
constexpr char kStagingRecordName[] = "updater.staging.txt";
// The release table of the installed revision while a verify reads it.
constexpr char kLocalTableName[] = "updater.release_table.txt";
// Folders: partial copies of the server's archives during a repair, and
// the crash reports.
constexpr char kRepairScratchFolder[] = "updater_repair/";
constexpr char kLogFolder[] = "updater_log";
// Partial copies of a patch and of its deltas while a revision is fetched by deltas.
constexpr char kDeltaScratchFolder[] = "updater_delta/";
// A patch that replaces the launcher asks for the hand-over here.
constexpr char kSelfPatchMarker[] = "release/patch/patch.ini";
// The game's data folder, whose pack archives a rebuild rewrites.
constexpr char kPackFolder[] = "kx";

// A file directly in the installation folder that the launcher itself keeps
// there (by the prefixes above): its programs, configuration and state, the
// lists every run fetches and the signed release it fetched.
bool IsLauncherFile(const std::string& relativeName);
// A patch file as the launcher downloads it into the installation folder:
// "N.zip" or a volume "N.zNN".
bool IsPatchFileName(const std::string& name);
// A name below the installation folder that is the launcher's, or lies in a
// folder of the launcher's (a path with "/" or "\\" separators): a patch may
// never write it; nor a file at the top named like a patch ("N.zip",
// "N.zNN"), which would be taken for a download. Letter case does not count, as a patch's names are
// matched to the installed files without it.
bool IsLauncherPath(const std::string& relativePath);
// The components of a relative path that name something (not "." nor empty).
std::vector<std::string> NamedComponents(const std::string& relativePath);
