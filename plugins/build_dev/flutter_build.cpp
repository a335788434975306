// Flutter builds: the Flutter tool builds the project, and what it leaves is packed into an app
// container: a desktop bundle directory, one Android artifact, or (portable) the asset bundle
// with the compiled Dart kernel.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "build_dev.h"
#include "qor/base/file_io.h"
#include "qor/qelapp/qel_app.h"

namespace qor::build {

namespace fs = std::filesystem;

namespace {

// Turns a mode into the spelling used in the Windows and macOS build directories: "release"
// becomes "Release". The cast is needed because toupper is undefined for negative char values
// other than EOF.
std::string capitalise(std::string s) {
    if (!s.empty()) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

bool isDir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Where each target's bundle lies in the Flutter tool's build layout, most likely first.
std::vector<fs::path> bundleCandidates(const fs::path& dir, const std::string& target,
                                       const std::string& arch, const std::string& mode) {
    // The list may name directories that don't exist and may repeat one; buildDesktop takes the
    // first that is there. For a target not handled below it stays empty, which leaves the search
    // to discoverBundle.
    std::vector<fs::path> out;
    if (target == "linux") {
        // The requested architecture goes first but the others still follow: with `--arch arm64`
        // and only an x64 bundle on disk, the x64 one is chosen and buildDesktop logs a warning.
        if (!arch.empty()) out.push_back(dir / ("build/linux/" + arch + "/" + mode + "/bundle"));
        for (const char* a : {"x64", "arm64", "arm"})
            out.push_back(dir / ("build/linux/" + std::string(a) + "/" + mode + "/bundle"));
    } else if (target == "windows") {
        const std::string mode1 = capitalise(mode);
        if (!arch.empty()) out.push_back(dir / ("build/windows/" + arch + "/runner/" + mode1));
        for (const char* a : {"x64", "arm64"})
            out.push_back(dir / ("build/windows/" + std::string(a) + "/runner/" + mode1));
    } else if (target == "macos") {
        // The app's name is not known here, so the products directory is read instead of composing
        // a path. The architecture plays no part for macOS.
        const fs::path products = dir / "build/macos/Build/Products";
        if (!isDir(products)) return out;
        const std::string mode1 = capitalise(mode);
        std::error_code ec;
        for (fs::directory_iterator it(products, ec), end; !ec && it != end; it.increment(ec)) {
            // The mode may stand anywhere in the directory name, so both "Release" and
            // "Release-staging" match for release.
            if (!isDir(it->path()) ||
                it->path().filename().u8string().find(mode1) == std::string::npos)
                continue;
            // A separate error code, so that one unreadable product directory ends only the inner
            // loop and the outer one goes on.
            std::error_code ec2;
            for (fs::directory_iterator in(it->path(), ec2), e2; !ec2 && in != e2;
                 in.increment(ec2))
                if (isDir(in->path()) && in->path().extension() == ".app")
                    out.push_back(in->path());
        }
    }
    return out;
}

// Whether `d` directly holds a regular file named *.exe.
bool holdsExe(const fs::path& d) {
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->path().extension() == ".exe" && it->is_regular_file(ec2)) return true;
    }
    return false;
}

// A bundle anywhere the candidate list did not look: for macOS the first *.app directory below
// build/, for the other targets a directory directly inside build/ that holds
// data/flutter_assets (and, for Windows, an .exe).
fs::path discoverBundle(const fs::path& dir, const std::string& target) {
    const fs::path root = dir / "build";
    if (!isDir(root)) return fs::path();
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // An error while advancing ends the whole search, and the caller then sees an empty path, the
    // same as when nothing was found.
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_directory(ec2)) continue;
        const fs::path d = it->path();
        if (target == "macos") {
            if (d.extension() == ".app") return d;
            // No pruning for macOS: bundles lie several levels below build/, so the walk has to
            // keep descending.
            continue;
        }
        if (isDir(d / "data/flutter_assets") && (target != "windows" || holdsExe(d))) return d;
        // Keeps the walk at the first level: build/x is tested for data/flutter_assets, but
        // build/x/y is never visited.
        it.disable_recursion_pending();
    }
    return fs::path();
}

// Sets only what all the containers share; each caller adds its own platform and entry before
// packing.
qelapp::PackOptions packOptions(const Options& o) {
    qelapp::PackOptions opt;
    opt.name = o.name.empty() ? finalComponent(o.dir) : o.name;
    opt.version = o.version;
    opt.desc = o.desc;
    return opt;
}

// Packs a single file rather than a directory. Returns 1 when there is no artifact and 6 when
// reading or packing fails.
int buildAndroid(const Options& o, const std::string& mode) {
    const fs::path dir = fs::u8path(o.dir);
    fs::path artifact;
    // Tried in order: for "profile" that is app-profile.apk, then the release APK, then the
    // release app bundle. The later elements are wrapped in std::string because a braced list
    // needs one common type for the loop.
    for (const std::string& rel :
         {"build/app/outputs/flutter-apk/app-" + mode + ".apk",
          std::string("build/app/outputs/flutter-apk/app-release.apk"),
          std::string("build/app/outputs/bundle/release/app-release.aab")}) {
        if (exists((dir / rel).u8string())) {
            artifact = dir / rel;
            break;
        }
    }
    if (artifact.empty()) {
        logError("no android artifact under " + o.dir + "/build/app/outputs");
        return 1;
    }
    qelapp::PackOptions opt = packOptions(o);
    opt.platform = o.platform.empty() ? "android" : o.platform;
    // The entry and the path of the only packed file must be the same string, as the entry names a
    // file inside the container.
    opt.entry = artifact.filename().u8string();
    qelapp::File f;
    f.path = opt.entry;
    f.mode = 0644;
    if (!qelapp::takeFromDisk(artifact.string(), f)) {
        logError("cannot read " + artifact.u8string());
        return 6;
    }
    // The default is a bare file name, so for the project "/work/app" the result is "app.qel" in
    // this process's current directory, not beside the project.
    const std::string out = o.out.empty() ? finalComponent(o.dir) + ".qel" : o.out;
    std::string err;
    if (!qelapp::pack(out, opt, {f}, err)) {
        logError(err);
        return 6;
    }
    std::printf("built %s  (flutter android %s artifact)\n", out.c_str(), mode.c_str());
    return 0;
}

int buildDesktop(const Options& o, const std::string& target, const std::string& mode) {
    const fs::path dir = fs::u8path(o.dir);
    fs::path bundle;
    for (const fs::path& c : bundleCandidates(dir, target, o.arch, mode))
        if (isDir(c)) {
            bundle = c;
            break;
        }
    // Searching build/ is the last resort, since it ignores the mode and could pick up a bundle
    // from another build.
    if (bundle.empty()) bundle = discoverBundle(dir, target);
    if (bundle.empty()) {
        logError("no " + target + " bundle produced under " + o.dir + "/build");
        return 1;
    }
    const std::string bundleText = bundle.u8string();
    // The architecture is recognised only as a whole path component, as in
    // "build/linux/x64/release/bundle". A mismatch is just a warning: the bundle found is packed
    // all the same.
    if (!o.arch.empty() && bundleText.find("/" + o.arch + "/") == std::string::npos)
        logInfo("warning: requested --arch=" + o.arch + " but the bundle at " + bundleText +
                " is not that architecture");
    logInfo("bundle: " + bundleText);
    qelapp::PackOptions opt = packOptions(o);
    opt.platform = o.platform.empty() ? target : o.platform;
    opt.entry = o.entry;
    // An .app is a directory whose program conventionally bears its name: "Runner.app" gives
    // "Contents/MacOS/Runner". If no such file exists the entry stays empty; for the other targets
    // it is whatever `--entry` gave.
    if (opt.entry.empty() && target == "macos") {
        const std::string rel = "Contents/MacOS/" + bundle.stem().u8string();
        if (exists((bundle / rel).u8string())) opt.entry = rel;
    }
    const std::string out = o.out.empty() ? finalComponent(o.dir) + ".qel" : o.out;
    std::string err;
    if (!qelapp::packDirectory(bundleText, out, opt, err)) {
        logError(err);
        return 6;
    }
    std::printf("built %s  (flutter %s %s bundle)\n", out.c_str(), opt.platform.c_str(),
                mode.c_str());
    return 0;
}

// Runs `flutter pub get` in the project when asked; its status (0 when not asked).
int pubGet(const Options& o, const std::string& flutter) {
    return o.pubGet ? runTool({flutter, "pub", "get"}, o.dir, "QEL_FLUTTER") : 0;
}

}  // namespace

// Returns 0 when the container is written, 2 for a directory without pubspec.yaml, 3 for the web
// target, 1 when the tool fails or leaves no output, and 6 when packing fails.
int buildFlutter(const Options& o) {
    if (!isFlutterProject(o.dir)) {
        logError("'" + o.dir + "' is not a Flutter project (no pubspec.yaml)");
        return 2;
    }
    const std::string target = o.target.empty() ? hostPlatform() : o.target;
    // An explicit mode wins over the debug flag. The value becomes both the tool's "--MODE" switch
    // and part of the output paths searched afterwards, so the two agree.
    const std::string mode = !o.mode.empty() ? o.mode : o.debug ? "debug" : "release";
    // The tool's subcommand is the target's name except for Android, where an APK is asked for;
    // `target` itself is kept for choosing the packing step.
    const std::string sub = target == "android" ? "apk" : target;
    if (target == "web") {
        logError("QEL does not target the browser: no web/HTML bundles");
        return 3;
    }
    // Comes after the web refusal, so `--portable --target web` is still refused, and before the
    // SDK lookup, which buildFlutterPortable does itself.
    if (o.portable || target == "portable") return buildFlutterPortable(o);

    const std::string flutter = findFlutter(o.dir);
    // Only a path can be checked here; the bare name "flutter" is left to be resolved when it is
    // started. A relative path is tested from this process's directory, the same base runTool
    // uses.
    if (!flutter.empty() && flutter.find('/') != std::string::npos && !exists(flutter)) {
        logError("flutter SDK not found at " + flutter);
        return 1;
    }
    std::vector<std::string> args = {flutter, "build", sub, "--" + mode};
    if (!o.flavor.empty()) {
        args.push_back("--flavor");
        args.push_back(o.flavor);
    }
    // Each define is one element of the argument vector, so spaces or quotes in a value reach the
    // tool unchanged.
    for (const std::string& d : o.dartDefines) args.push_back("--dart-define=" + d);
    for (const std::string& a : o.flutterArgs) args.push_back(a);
    logInfo("flutter build " + sub + " --" + mode +
            (o.flavor.empty() ? "" : " --flavor " + o.flavor) + " (in " + o.dir + ")");
    int status = pubGet(o, flutter);
    // Dependencies come first, and the build is skipped if fetching them failed, so the status
    // below may belong to either step.
    if (status == 0) status = runTool(args, o.dir, "QEL_FLUTTER");
    if (status != 0) {
        if (status != kToolNotStarted)
            logError("flutter build failed (" + std::to_string(status) + ")");
        return 1;
    }
    return target == "android" ? buildAndroid(o, mode) : buildDesktop(o, target, mode);
}

int buildFlutterPortable(const Options& o) {
    if (!isFlutterProject(o.dir)) {
        logError("'" + o.dir + "' is not a Flutter project (no pubspec.yaml)");
        return 2;
    }
    const std::string flutter = findFlutter(o.dir);
    std::vector<std::string> args = {flutter, "build", "bundle"};
    for (const std::string& a : o.flutterArgs) args.push_back(a);
    logInfo("flutter build bundle (portable Dart kernel + assets) in " + o.dir);
    int status = pubGet(o, flutter);
    if (status == 0) status = runTool(args, o.dir, "QEL_FLUTTER");
    if (status != 0) {
        if (status != kToolNotStarted) logError("flutter build bundle failed");
        return 1;
    }
    const fs::path assets = fs::u8path(o.dir) / "build/flutter_assets";
    if (!isDir(assets)) {
        logError("no build/flutter_assets under " + o.dir);
        return 1;
    }
    // This file becomes the container's entry, so its presence is checked before anything is
    // packed.
    if (!exists((assets / "kernel_blob.bin").u8string())) {
        logError("no kernel_blob.bin (is this a Flutter project with lib/main.dart?)");
        return 1;
    }
    qelapp::PackOptions opt = packOptions(o);
    opt.platform = "portable";
    opt.entry = "kernel_blob.bin";
    // A fragment of JSON members without the enclosing braces; keep that form when adding to it.
    opt.platformsJson = "\"engine\":\"dart-kernel\",\"portable\":true";
    // The suffix keeps the default name apart from the desktop and Android one: "app-portable.qel"
    // does not overwrite "app.qel".
    const std::string out = o.out.empty() ? finalComponent(o.dir) + "-portable.qel" : o.out;
    std::string err;
    if (!qelapp::packDirectory(assets.u8string(), out, opt, err)) {
        logError(err);
        return 6;
    }
    std::printf("built %s  (portable Dart kernel, one artifact for every OS)\n", out.c_str());
    return 0;
}

}  // namespace qor::build
