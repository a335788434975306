// Flutter builds with a stand-in Flutter tool: the tool's command line and working directory,
// where the bundle or artifact is found, what the container holds, the portable build, the
// tool lookup, failures, and outside text that reaches no shell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "build_env.h"

namespace build_test {
namespace {

TEST_F(BuildTest, LinuxBundleIsPacked) {
    const std::string dir = project();
    env["FAKE_MAKE"] =
        "build/linux/x64/release/bundle/myapp!\n"
        "build/linux/x64/release/bundle/data/flutter_assets/AssetManifest.json\n"
        "build/linux/x64/release/bundle/lib/libapp.so";
    const ProcessResult p = build({"proj", "--desc", "a d", "--version", "2.1"});
    ASSERT_EQ(p.code, 0) << p.err;
    const std::string bundle = dir + "/build/linux/x64/release/bundle";
    // The whole output is compared, so an extra line such as an architecture warning would fail
    // here. Paths are shown relative to the directory the build was started in.
    EXPECT_EQ(
        p.out,
        "flutter build linux --release (in proj)\nbundle: proj/build/linux/x64/release/bundle\n"
        "built proj.qel  (flutter linux release bundle)\n");
    const std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].cwd, dir);
    EXPECT_EQ(c[0].args, (Args{"build", "linux", "--release"}));

    const App app = readApp(root + "/proj.qel");
    // The entry is the executable at the top of the bundle, while version and description come
    // from the options. The comparison is exact, including key order and the final newline.
    EXPECT_EQ(app.manifest,
              "{\"kind\":\"flutter-app\",\"name\":\"proj\",\"version\":\"2.1\",\"desc\":\"a d\","
              "\"platform\":\"linux\",\"entry\":\"myapp\",\"flutter\":true,\"indexSection\":2,"
              "\"payloadSection\":1}\n");
    // Paths in the container are relative to the bundle, so its own build/linux/... prefix is
    // gone. The executable keeps mode 0755.
    ASSERT_EQ(app.files.size(), 3u);
    ASSERT_NE(app.file("myapp"), nullptr);
    EXPECT_EQ(app.file("myapp")->mode, 0755u);
    ASSERT_NE(app.file("lib/libapp.so"), nullptr);
    const std::string data = "data:build/linux/x64/release/bundle/lib/libapp.so";
    EXPECT_EQ(app.file("lib/libapp.so")->data, std::vector<uint8_t>(data.begin(), data.end()));
}

// Which directory is taken as the bundle, per target, architecture and mode.
TEST_F(BuildTest, BundleCandidatesAndDiscovery) {
    struct Row {
        Args args;
        std::string made;    // FAKE_MAKE
        std::string bundle;  // relative to the project; "" when none is found
        std::string entry;   // the manifest's entry
        bool archWarning;
    };
    // Where two bundles are made, the one matching the requested mode or architecture must win,
    // even when another is listed first. Asking for arm64 with only an x64 bundle present still
    // succeeds but warns. In the searched cases, two directories that have assets but no .exe give
    // no bundle, while build/w with assets and w.exe is taken.
    const Row rows[] = {
        {{"--mode", "profile"},
         "build/linux/x64/profile/bundle/app!\nbuild/linux/x64/release/bundle/app!",
         "build/linux/x64/profile/bundle",
         "app",
         false},
        {{"--arch", "arm64"},
         "build/linux/x64/release/bundle/app!\nbuild/linux/arm64/release/bundle/app!",
         "build/linux/arm64/release/bundle",
         "app",
         false},
        {{"--arch", "arm64"},
         "build/linux/x64/release/bundle/app!",
         "build/linux/x64/release/bundle",
         "app",
         true},
        {{"--target", "windows"},
         "build/windows/x64/runner/Release/app.exe",
         "build/windows/x64/runner/Release",
         "app.exe",
         false},
        {{"--target", "windows", "--mode", "profile"},
         "build/windows/x64/runner/Profile/app.exe\nbuild/windows/x64/runner/Release/app.exe",
         "build/windows/x64/runner/Profile",
         "app.exe",
         false},
        {{"--target", "macos"},
         "build/macos/Build/Products/Release/Runner.app/Contents/MacOS/Runner\n"
         "build/macos/Build/Products/Release/Runner.app/Contents/Info.plist",
         "build/macos/Build/Products/Release/Runner.app",
         "Contents/MacOS/Runner",
         false},
        // Found by looking through build/: a directory directly inside it with the assets.
        {{"--target", "ios"}, "build/ios/iphoneos/Runner.app/x", "", "", false},
        {{"--target", "ios"},
         "build/out/data/flutter_assets/a\nbuild/out/run!",
         "build/out",
         "run",
         false},
        {{"--target", "windows"},
         "build/w/data/flutter_assets/a\nbuild/v/data/flutter_assets/b",
         "",
         "",
         false},
        {{"--target", "windows"},
         "build/w/data/flutter_assets/a\nbuild/w/w.exe",
         "build/w",
         "w.exe",
         false},
        {{"--target", "macos"},
         "build/m/x/My.app/Contents/MacOS/My",
         "build/m/x/My.app",
         "Contents/MacOS/My",
         false},
    };
    for (const Row& r : rows) {
        // Each row gets a fresh project and removes it at the end; otherwise a bundle from an
        // earlier row could be found in place of the one under test. The old container goes too,
        // so that its absence after a failure means something.
        const std::string dir = project();
        fs::remove(root + "/proj.qel");
        Args args = {"proj"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const ProcessResult p = build(args, {{"FAKE_MAKE", r.made}});
        std::string shown = r.made;
        if (r.bundle.empty()) {
            EXPECT_EQ(p.code, 1) << shown;
            // args[1] is the target name only because the rows without a bundle start with
            // "--target NAME". A new failing row has to keep that form.
            EXPECT_NE(p.err.find("qel-build-dev: no " + r.args[1] +
                                 " bundle produced under proj/build\n"),
                      std::string::npos)
                << shown << p.err;
            EXPECT_FALSE(fs::exists(root + "/proj.qel"));
        } else {
            ASSERT_EQ(p.code, 0) << shown << p.err;
            EXPECT_NE(p.out.find("bundle: proj/" + r.bundle + "\n"), std::string::npos)
                << shown << p.out;
            // Comparing the two truth values checks both directions: the warning must appear for
            // the fallback row and stay away in the others.
            EXPECT_EQ(p.out.find("warning: requested --arch") != std::string::npos, r.archWarning)
                << shown;
            // The closing quote is part of the search, so an expected "app" does not match an
            // entry "app.exe".
            EXPECT_TRUE(readApp(root + "/proj.qel").has("\"entry\":\"" + r.entry + "\"")) << shown;
        }
        fs::remove_all(dir);
    }
}

TEST_F(BuildTest, AndroidArtifact) {
    const std::string out = "build/app/outputs/";
    struct Row {
        std::string made;
        std::string artifact;  // "" when none
    };
    // All rows ask for profile mode. The profile APK goes before the release APK, and an APK
    // before the .aab bundle; a debug APK is not accepted as a substitute, so the last row finds
    // nothing.
    const Row rows[] = {
        {out + "flutter-apk/app-profile.apk\n" + out + "flutter-apk/app-release.apk",
         "app-profile.apk"},
        {out + "flutter-apk/app-release.apk\n" + out + "bundle/release/app-release.aab",
         "app-release.apk"},
        {out + "bundle/release/app-release.aab", "app-release.aab"},
        {out + "flutter-apk/app-debug.apk", ""},
    };
    for (const Row& r : rows) {
        const std::string dir = project();
        fs::remove(log);
        const ProcessResult p =
            build({"proj", "--target", "android", "--mode", "profile", "-o", "a.qel"},
                  {{"FAKE_MAKE", r.made}});
        ASSERT_EQ(calls().size(), 1u);
        // The tool is asked for an APK in every row, including the one where an .aab is what ends
        // up packed.
        EXPECT_EQ(calls()[0].args, (Args{"build", "apk", "--profile"}));
        if (r.artifact.empty()) {
            EXPECT_EQ(p.code, 1);
            EXPECT_NE(
                p.err.find("qel-build-dev: no android artifact under proj/build/app/outputs\n"),
                std::string::npos)
                << p.err;
        } else {
            ASSERT_EQ(p.code, 0) << p.err;
            // Only the part from "built" on is compared, which leaves out the progress lines
            // before it. If the word were missing, substr would throw and fail the test.
            EXPECT_EQ(p.out.substr(p.out.find("built")),
                      "built a.qel  (flutter android profile artifact)\n");
            const App app = readApp(root + "/a.qel");
            // The artifact is packed alone under its bare file name, without the outputs path, and
            // as a plain 0644 file.
            ASSERT_EQ(app.files.size(), 1u);
            EXPECT_EQ(app.files[0].path, r.artifact);
            EXPECT_EQ(app.files[0].mode, 0644u);
            EXPECT_FALSE(app.files[0].data.empty());
            EXPECT_TRUE(app.has("\"platform\":\"android\",\"entry\":\"" + r.artifact + "\""));
        }
        fs::remove_all(dir);
    }

    // An artifact that cannot be read whole (here a directory) is reported, nothing is packed.
    const std::string dir = project();
    // The rows above left a.qel behind, and the check at the end needs it gone beforehand.
    fs::remove(root + "/a.qel");
    // A directory with the artifact's name passes a search by name but cannot be read as a file,
    // so the failure comes at the reading step.
    fs::create_directories(dir + "/" + out + "flutter-apk/app-release.apk");
    const ProcessResult p = build({"proj", "--target", "android", "-o", "a.qel"});
    EXPECT_EQ(p.code, 1);
    EXPECT_NE(p.err.find("qel-build-dev: cannot read proj/" + out +
                         "flutter-apk/app-release.apk\n" + kFailed),
              std::string::npos)
        << p.err;
    EXPECT_FALSE(fs::exists(root + "/a.qel"));
}

TEST_F(BuildTest, PortableBuild) {
    const std::string dir = project("app");
    env["FAKE_MAKE"] = "build/flutter_assets/kernel_blob.bin\nbuild/flutter_assets/fonts/a.ttf";
    // Both spellings must give the same result. The first also passes a target, mode, flavor and
    // define, and the expected command is still plain "build bundle", so none of them reaches the
    // tool.
    for (const Args& extra : {Args{"--portable", "--target", "linux", "--mode", "debug", "--flavor",
                                   "x", "--dart-define", "A=B"},
                              Args{"--target", "portable"}}) {
        fs::remove(log);
        Args args = {"app"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult p = build(args);
        ASSERT_EQ(p.code, 0) << p.err;
        EXPECT_EQ(p.out,
                  "flutter build bundle (portable Dart kernel + assets) in app\n"
                  "built app-portable.qel  (portable Dart kernel, one artifact for every OS)\n");
        ASSERT_EQ(calls().size(), 1u);
        EXPECT_EQ(calls()[0].cwd, dir);
        EXPECT_EQ(calls()[0].args, (Args{"build", "bundle"}));
        const App app = readApp(root + "/app-portable.qel");
        EXPECT_TRUE(app.has("\"kind\":\"flutter-app\",\"name\":\"app\""));
        EXPECT_TRUE(
            app.has("\"platform\":\"portable\",\"entry\":\"kernel_blob.bin\",\"flutter\":"
                    "true,\"engine\":\"dart-kernel\",\"portable\":true,\"indexSection\""));
        // The files come in path order, "fonts/a.ttf" before "kernel_blob.bin", which puts the
        // kernel at index 1.
        ASSERT_EQ(app.files.size(), 2u);
        EXPECT_EQ(app.files[1].path, "kernel_blob.bin");
    }

    // The assets of an earlier run without a kernel, and no assets at all.
    fs::remove(root + "/app/build/flutter_assets/kernel_blob.bin");
    // An empty FAKE_MAKE overrides the list set above, so the tool succeeds without making
    // anything. The font from the earlier runs is still there, so the assets directory exists and
    // only the kernel is missing.
    ProcessResult p = build({"app", "--portable"}, {{"FAKE_MAKE", ""}});
    EXPECT_EQ(p.code, 1);
    EXPECT_NE(p.err.find("qel-build-dev: no kernel_blob.bin (is this a Flutter project with "
                         "lib/main.dart?)\n"),
              std::string::npos);
    // With build/ gone as well, the same successful tool run leads to the other message, about the
    // directory rather than the kernel.
    fs::remove_all(root + "/app/build");
    p = build({"app", "--portable"}, {{"FAKE_MAKE", ""}});
    EXPECT_EQ(p.code, 1);
    EXPECT_NE(p.err.find("qel-build-dev: no build/flutter_assets under app\n"), std::string::npos);
    // Here the tool itself fails. Unlike the ordinary build, the portable one reports this without
    // the exit status.
    p = build({"app", "--portable"}, {{"FAKE_RC", "4"}});
    EXPECT_NE(p.err.find("qel-build-dev: flutter build bundle failed\n"), std::string::npos);
}

// With --pub-get, `pub get` runs first in the project and the build only when it succeeded.
TEST_F(BuildTest, PubGetRunsFirst) {
    const std::string dir = project();
    env["FAKE_MAKE"] = "build/linux/x64/release/bundle/app!";
    ASSERT_EQ(build({"proj", "--pub-get"}).code, 0);
    std::vector<Call> c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].args, (Args{"pub", "get"}));
    EXPECT_EQ(c[0].cwd, dir);
    EXPECT_EQ(c[1].args, (Args{"build", "linux", "--release"}));

    fs::remove(log);
    // The portable build runs the same first step, followed by its own build command.
    ASSERT_EQ(build({"proj", "--portable", "--pub-get"},
                    {{"FAKE_MAKE", "build/flutter_assets/kernel_blob.bin"}})
                  .code,
              0);
    c = calls();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].args, (Args{"pub", "get"}));
    EXPECT_EQ(c[1].args, (Args{"build", "bundle"}));

    fs::remove(log);
    const ProcessResult p = build({"proj", "--pub-get"}, {{"FAKE_RC", "5"}});
    // FAKE_RC makes the first call fail, so a single call means that the build was not attempted
    // after `pub get`. The message is the one used for a failed build, with the status of `pub
    // get`.
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_NE(p.err.find("qel-build-dev: flutter build failed (5)\n"), std::string::npos);
}

TEST_F(BuildTest, FlutterFailures) {
    project();
    // `ran` tells whether the tool was started at all, which separates refusals made up front from
    // failures noticed after it ran.
    struct Row {
        Args args;
        Env extra;
        std::string message;
        bool ran;
    };
    // The rows share one project, so their order counts: the row expecting no bundle must come
    // before the last one, which makes a bundle that would stay in build/. Web is refused before
    // the tool starts, even with --portable, while an output that cannot be created shows up only
    // after the build.
    const Row rows[] = {
        {{"proj"}, {{"FAKE_RC", "3"}}, "flutter build failed (3)", true},
        {{"proj"},
         {{"FAKE_MAKE", "build/linux/x64/release/other/a"}},
         "no linux bundle produced under proj/build",
         true},
        {{"proj"},
         {{"QEL_FLUTTER", root + "/no/flutter"}},
         "flutter SDK not found at " + root + "/no/flutter",
         false},
        {{"proj", "--target", "web"},
         {},
         "QEL does not target the browser: no web/HTML bundles",
         false},
        {{"proj", "--target", "web", "--portable"},
         {},
         "QEL does not target the browser: no web/HTML bundles",
         false},
        {{"proj", "-o", root + "/no/dir/x.qel"},
         {{"FAKE_MAKE", "build/linux/x64/release/bundle/a"}},
         "cannot create " + root + "/no/dir/x.qel",
         true},
    };
    for (const Row& r : rows) {
        fs::remove(log);
        const ProcessResult p = build(r.args, r.extra);
        EXPECT_EQ(p.code, 1) << r.message;
        EXPECT_NE(p.err.find("qel-build-dev: " + r.message + "\n"), std::string::npos)
            << r.message << "\n"
            << p.err;
        EXPECT_NE(p.err.find(kFailed), std::string::npos) << p.err;
        // The log was removed at the start of the row, so any call found here belongs to this run.
        EXPECT_EQ(!calls().empty(), r.ran) << r.message;
    }
}

// The Flutter tool: a project-local SDK, then $QEL_FLUTTER, then an SDK in the home directory,
// then "flutter" from PATH.
TEST_F(BuildTest, FlutterToolLookup) {
    const std::string dir = project();
    env["FAKE_MAKE"] = "build/linux/x64/release/bundle/app!";
    const std::string script = readText(flutter);
    const std::string local = dir + "/.fvm/flutter_sdk/bin/flutter";
    const std::string inHome = home + "/flutter/bin/flutter";
    const std::string onPath = root + "/path/flutter";
    writeText(inHome, script, 0755);
    writeText(onPath, script, 0755);
    // The added directory goes first, so its copy is found before any other flutter on the
    // inherited PATH.
    const std::string path = root + "/path:" + std::getenv("PATH");

    // Starts with the project-local tool in place alongside the lower-ranked ones, then takes away
    // the current winner step by step, so each result also shows that the next candidate was
    // passed over before.
    writeText(local, script, 0755);
    ASSERT_EQ(build({"proj"}).code, 0);
    EXPECT_EQ(calls().back().tool, local);
    fs::remove_all(dir + "/.fvm");
    ASSERT_EQ(build({"proj"}).code, 0);
    EXPECT_EQ(calls().back().tool, flutter);
    // An empty QEL_FLUTTER counts as not set: the lookup moves on to the home directory instead of
    // trying to run an empty path.
    ASSERT_EQ(build({"proj"}, {{"QEL_FLUTTER", ""}}).code, 0);
    EXPECT_EQ(calls().back().tool, inHome);
    // ~/flutter is still there, so this shows that ~/.flutter goes before it.
    writeText(home + "/.flutter/bin/flutter", script, 0755);
    ASSERT_EQ(build({"proj"}, {{"QEL_FLUTTER", ""}}).code, 0);
    EXPECT_EQ(calls().back().tool, home + "/.flutter/bin/flutter");
    // Unsetting HOME along with QEL_FLUTTER rules out both SDKs in the home directory and leaves
    // only PATH.
    ASSERT_EQ(
        build({"proj"}, {{"QEL_FLUTTER", std::nullopt}, {"HOME", std::nullopt}, {"PATH", path}})
            .code,
        0);
    EXPECT_EQ(calls().back().tool, onPath);
}

TEST_F(BuildTest, ValuesArriveAsSingleArguments) {
    project();
    env["FAKE_MAKE"] = "build/linux/x64/release/bundle/app!";
    // Both spellings of --dart-define become one joined argument, and the value "X=a b" keeps its
    // own '=' and space. "--a --b" stays a single argument; splitting it at the space would give
    // the tool two options.
    ASSERT_EQ(build({"proj", "--flavor", "x y", "--dart-define", "K=V", "--dart-define=X=a b",
                     "--flutter-arg", "--no-tree-shake-icons", "--flutter-arg", "--a --b"})
                  .code,
              0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].args,
              (Args{"build", "linux", "--release", "--flavor", "x y", "--dart-define=K=V",
                    "--dart-define=X=a b", "--no-tree-shake-icons", "--a --b"}));
}

// A trailing separator leaves the name empty: the app is named after the packed directory and
// the output file has no stem.
TEST_F(BuildTest, TrailingSeparator) {
    project();
    ASSERT_EQ(build({"proj/"}, {{"FAKE_MAKE", "build/linux/x64/release/bundle/app!"}}).code, 0);
    EXPECT_TRUE(readApp(root + "/.qel").has("\"name\":\"bundle\""));
    ASSERT_EQ(
        build({"proj/", "--portable"}, {{"FAKE_MAKE", "build/flutter_assets/kernel_blob.bin"}})
            .code,
        0);
    // The portable suffix is added to the same empty stem, and the name is again that of the
    // packed directory, here the assets.
    EXPECT_TRUE(readApp(root + "/-portable.qel").has("\"name\":\"flutter_assets\""));
}

// Project directories and values holding shell syntax run nothing and reach the tool unchanged.
TEST_F(BuildTest, ShellSyntaxRunsNothing) {
    // The names cover command substitution, separators, a pipe, a comment sign, both kinds of
    // quotes and a trailing backslash. Each is used at once as project directory, flavor, define,
    // extra argument, output name and description.
    const std::vector<std::string> names = {"$(touch MARK)", "`touch MARK`", "a;touch MARK",
                                            "q'u\"o",        "a b\\",        "x && touch MARK #",
                                            "|touch MARK"};
    for (const std::string& name : names) {
        const std::string dir = project(name);
        fs::remove(log);
        const std::string out = root + "/" + name + ".qel";
        const ProcessResult p = build({name, "--flavor", name, "--dart-define=" + name,
                                       "--flutter-arg", name, "-o", out, "--desc", name},
                                      {{"FAKE_MAKE", "build/linux/x64/release/bundle/app!"}});
        ASSERT_EQ(p.code, 0) << name << "\n" << p.err;
        ASSERT_EQ(calls().size(), 1u) << name;
        EXPECT_EQ(calls()[0].cwd, dir);
        // The name must turn up three times, byte for byte: after --flavor, joined to
        // --dart-define= and as the extra argument. Added quoting or escaping would show up as a
        // difference.
        EXPECT_EQ(calls()[0].args, (Args{"build", "linux", "--release", "--flavor", name,
                                         "--dart-define=" + name, name}));
        // Only the key is looked for, because names with a quote or a backslash are written in
        // escaped form in JSON and would not match as they stand.
        EXPECT_TRUE(readApp(out).has("\"name\":\""));
        // The tool runs in the project and the build starts in the root, so a command that got
        // executed could leave MARK in either place.
        EXPECT_FALSE(fs::exists(root + "/MARK")) << name;
        EXPECT_FALSE(fs::exists(dir + "/MARK")) << name;
    }
}

}  // namespace
}  // namespace build_test
