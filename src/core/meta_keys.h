// The keys of the notes a task carries (Task::meta) that more than one package reads or writes. The
// names are stored with the task and read back by older and newer versions alike, so they never
// change.
#pragma once

namespace dovrik::core::meta {

// How the file name was settled: "user", "organize", "document", "rule:<id>" and so on.
inline constexpr char kNameSource[] = "nameSource";
// Why the payload was placed under its name: core::NameReasonText of the namer's choice.
inline constexpr char kNameReason[] = "nameReason";
// How the folder was settled, the same way.
inline constexpr char kDirSource[] = "dirSource";
// What the source said of the payload.
inline constexpr char kContentType[] = "contentType";
inline constexpr char kFinalUrl[] = "finalUrl";
inline constexpr char kLastModified[] = "lastModified";
// A digest the source announced, under this prefix followed by the algorithm.
inline constexpr char kChecksumPrefix[] = "checksum.";
// The document a task was added from.
inline constexpr char kTorrentFile[] = "torrentFile";
inline constexpr char kMetalinkFile[] = "metalinkFile";
// The usable files of a Metalink document, set on its first task when what became of the others
// follows as a metalink.files event.
inline constexpr char kMetalinkFiles[] = "metalinkFiles";
// The engine's own notes that file organization reads: the task's temporary folder, a name the
// user fixed, and the two halves of a placement.
inline constexpr char kTempDir[] = "engine.tempDir";
inline constexpr char kNameLocked[] = "engine.nameLocked";
inline constexpr char kPlacing[] = "engine.placing";
inline constexpr char kPlaced[] = "engine.placed";
// The folders created for the task (one per line), which may go with it.
inline constexpr char kOwnedDirs[] = "files.ownedDirs";
// While a failed attempt waits to be tried again, the RFC 3339 time of the next attempt; the engine
// removes it once data flows again or the next run starts.
inline constexpr char kRetryAt[] = "engine.retryAt";
// "1" when a remote caller added the task or changed its links: its connections may not reach
// this machine or its link-local network (netx/own_machine.h), in every run, after restarts too.
inline constexpr char kRemoteCaller[] = "engine.remoteCaller";
// "1" when a remote caller renamed the task or chose its folder after adding: like a task it
// added, it never replaces a file when placed (core::EffectiveCollision).
inline constexpr char kRemoteNamed[] = "engine.remoteNamed";
// The ids of the automation rules applied to the task.
inline constexpr char kAutomationRules[] = "automation.rules";

}  // namespace dovrik::core::meta
