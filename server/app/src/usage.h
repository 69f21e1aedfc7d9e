#pragma once
// The help texts of the command line.

namespace app {

inline constexpr const char* kMainUsage =
    "usage: zenk-server COMMAND [OPTIONS]\n"
    "\n"
    "The operator's statistics and configuration server.\n"
    "\n"
    "commands:\n"
    "  serve         accept clients and store what they report\n"
    "  release       publish, list and revoke the setup programs clients may run\n"
    "  report        sums over everything stored\n"
    "  settings      share the settings and rules through a shared database\n"
    "  check-config  check a configuration file\n"
    "\n"
    "zenk-server COMMAND --help shows a command's options. Exit codes: 0 done, 1 the work\n"
    "failed (database, file, release), 2 a bad option or configuration.\n";

inline constexpr const char* kSettingsUsage =
    "usage: zenk-server settings push --config FILE\n"
    "       zenk-server settings show --config FILE\n"
    "       zenk-server settings clear --config FILE\n"
    "\n"
    "push   stores FILE's settings and rules in its (shared) database: every front end on it\n"
    "       pushes them from then on instead of its own file's, within a second\n"
    "show   prints the stored ones (nothing when none are stored)\n"
    "clear  removes them: each front end's own file applies again\n";

inline constexpr const char* kReleaseUsage =
    "usage: zenk-server release add --config FILE PATH [--channel NAME] [--name TEXT]\n"
    "       zenk-server release list --config FILE [--json]\n"
    "       zenk-server release revoke --config FILE ID\n"
    "\n"
    "add      computes the file's size, MD5 and SHA-256 and publishes it; prints the release\n"
    "         as one JSON object. The channel defaults to \"stable\", the name to the file's\n"
    "         base name.\n"
    "list     the releases, oldest first (--json: one JSON list)\n"
    "revoke   marks a release revoked: its file is no longer confirmed to clients\n"
    "\n"
    "A published release is never changed; revoking is its only change, and happens once.\n";

inline constexpr const char* kReportUsage =
    "usage: zenk-server report --config FILE [--json] [--since YYYY-MM-DD]\n"
    "\n"
    "Sums over everything stored: sessions, commands by code, file checks, timings by name and\n"
    "phase, and the installation funnel. --since counts only what arrived on or after that day\n"
    "(UTC). --json prints one JSON object instead of tables.\n";

inline constexpr const char* kServeUsage =
    "usage: zenk-server serve --config FILE [--ready-file FILE]\n"
    "\n"
    "Accepts clients on the configured address, pushes them their settings, answers their file\n"
    "checks from the published releases and stores what they report. Logs JSON lines on\n"
    "standard error. SIGHUP reloads the configuration (a bad file is refused and the running one\n"
    "stays); SIGTERM or SIGINT stops accepting, closes the sessions and writes what they sent.\n"
    "--ready-file receives \"port=<port>\" once the server listens (for listen port 0).\n";

inline constexpr const char* kCheckConfigUsage =
    "usage: zenk-server check-config --config FILE\n"
    "\n"
    "Reads the configuration file and prints \"ok\" or its fault (exit 2).\n";

}  // namespace app
