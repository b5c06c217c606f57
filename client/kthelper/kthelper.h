// kthelper: the privileged helper of the engine (log tags "KTADM", "ADMRPC", "AUTHDL"): an RPC
//   service at "/svc/kthelper" on the local pipe "xxjkthelper" that gives the tunnel interface its
//   IPv4 address ("initTunnel"), and fetches, verifies and runs the feature pack
//   ("downloadFeaturePack"); and the systemd unit that runs it as a service.
// Threads: kthelper__serverThread runs the event loop on the calling thread until kthelper__stop
// (which
//   any thread, or a signal handler, may call); RPC methods run on the pool "MTP", the download as
//   a job of that pool. Settings are read once, before the server starts.
// Ownership: nothing is handed out; the server's objects live inside kthelper__serverThread.
// Errors: RPC faults 600 (an "ifname" that is not a TUN interface of this machine, an address or
//   mask that is not IPv4, an "installdir" other than the configured one), 806 a failed network
//   category fix, -1 (ZR_EUNSPEC) a command that could not start; the other calls answer 0 or a
//   negative runtime code.
// Trust: the pipe admits root, the helper's own uid and members of the "pipegroup" setting
//   (checked with SO_PEERCRED on every connection); its folder is 0750 and the socket 0660, owned
//   by that group. No caller text reaches a command line: commands are argument vectors, the
//   interface must be an existing TUN device, and the feature pack runs only after its digest and
//   signature were checked, from a private folder, with the configured install folder.
#pragma once

#include <string>

#include "runtime/zrsettings.h"
#include "runtime/zrsocket.h"

#define KTHELPER_PIPE_NAME ZRSOCKET_SYSTEM_PIPE
#define KTHELPER_RPC_PATH "/svc/kthelper"
#define KTHELPER_UNIT_NAME "kthelper.service"
// The environment variable that moves every system path of the helper below another folder
// (configuration, pipe, cache, log and the systemd unit): for tests and staged installs.
#define KTHELPER_ROOT_ENV ZRSOCKET_SYSTEM_ROOT_ENV

// The helper's settings (key "SOFTWARE\Quillbox\kthelper" of the machine hive, under the root).
inline constexpr ZRSettingRow KTSETTINGS_KTHELPER[] = {
    {"logseverity", "8", "level", "the global log level"},
    {"installdir", "", "folder",
     "the program's folder; set to it when empty; the only install folder the feature pack gets"},
    {"pipegroup", "quillbox", "group name or number",
     "members may call the helper over its pipe (root and the helper's own user always may)"},
    {"upgradeurl", "https://upgrade.quillbox.example/svc/upgrade/xj_qbpc_featurepack.exe", "URL",
     "where the feature pack is fetched; its detached signature is the same URL + \".sig\""},
    {"featurepackkey", "/etc/quillbox/featurepack.pem", "file",
     "PEM public key that must have signed the feature pack (below the root)"},
    {"featurepacksha256", "", "64 hex digits",
     "when set, the feature pack's SHA-256 must equal it as well"},
};

struct KTHelperSettings {
    std::string root;  // "" or the folder every system path lies below
    int logseverity = 8;
    std::string installdir;
    std::string pipegroup = "quillbox";
    std::string upgradeurl = KTSETTINGS_KTHELPER[3].defaultValue;
    std::string featurepackkey;  // full path, root included
    std::string featurepacksha256;
    // Derived from the root.
    std::string pipeFolder;   // <root>/run/quillbox
    std::string cacheFolder;  // <root>/var/cache/kthelper: the private download folder
    std::string logFile;      // <root>/var/log/kthelper.log
    std::string unitFile;     // <root>/etc/systemd/system/kthelper.service
};

// Reads the settings from the store below `root` (null or "": the real system), filling in and
// writing back "installdir" (the folder of `programDir`) when it is missing. 0, or the store's
// error (the defaults are then in *out).
int kthelper__initSettings(const char* root, const char* programDir, KTHelperSettings* out);

// Runs the server on the calling thread until kthelper__stop. `console` also logs to standard
// output. Answers 0, or 1 when the server could not be built (logged).
int kthelper__serverThread(const KTHelperSettings& settings, bool console);
// Ends kthelper__serverThread's loop. Async-signal-safe.
void kthelper__stop();

// The unit file's text for a program at `programPath`.
std::string kthelper__unitText(const char* programPath);
// Writes the unit and enables and starts it (below a root: only enables it, offline). 0, or a
// negative code after which the marker ".kthelper_install_reboot" is in the install folder.
int kthelper__installService(const KTHelperSettings& settings, const char* programPath);
// Stops, disables and removes the unit; no unit is already done (0). 0, or a negative code after
// which the marker ".kthelper_uninstall_reboot" is in the install folder.
int kthelper__uninstallService(const KTHelperSettings& settings);

// Fetches the feature pack and its signature, and runs it with the install folder as its only
// argument when both checks hold. Blocks for the exchange and the installer; logs each step.
// 0 after a successful install, else a negative code (-8 (ZR_EIO) a failed download or status,
// -17 (ZR_EACCES) a digest or signature that does not hold: nothing ran).
int kthelper__downloadFeaturePackJob(const KTHelperSettings& settings);
// The tunnel's network category: nothing to change on this system (logged). 0.
int kthelper__fixNetworkCategory(const char* ifname);
// Checks `data` against the settings' digest (when set) and the signature with the key file.
// 0, or -17 (ZR_EACCES) with the reason in `why`.
int kthelper__verifyFeaturePack(const KTHelperSettings& settings, const std::string& data,
                                const std::string& signature, std::string* why);
