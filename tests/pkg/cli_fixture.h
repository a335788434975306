// Runs the qel program against a loopback package server, with the home directory and the
// sources file in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg_fixtures.h"
#include "process.h"
#include "qor/pkg/package_manager.h"
#include "temp_dir.h"
#include "test_server.h"

namespace qel::testing {

class PkgCli : public ::testing::Test {
  protected:
    TempDir tmp;
    TestServer srv;
    std::string home = tmp.path();
    std::string qelDir = home + "/.qel";
    std::string plugins = home + "/.qel/plugin";

    void SetUp() override {
        std::filesystem::create_directories(plugins);
        setSources("qel " + srv.base() + "\n");
    }

    void setSources(const std::string& text) {
        ASSERT_TRUE(qor::pkg::writeFile(qelDir + "/sources.list", text));
    }

    using Env = std::map<std::string, std::optional<std::string>>;
    ProcessResult qel(std::vector<std::string> args, const std::string& input = "",
                      const Env& extra = {}) {
        args.insert(args.begin(), QEL_EXE);
        Env env = baseEnv();
        for (const auto& [k, v] : extra) env[k] = v;
        return runProcess(args, env, input);
    }
    // Runs a shell script with the environment of qel(); "$0" in it is the qel program.
    ProcessResult shell(const std::string& script) {
        return runProcess({"/bin/sh", "-c", script, QEL_EXE}, baseEnv());
    }
    Env baseEnv() const {
        return {{"HOME", home},
                {"QEL_SOURCES", qelDir + "/sources.list"},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"QEL_CONFIRM", std::nullopt},
                {"QEL_GITHUB_TOKEN", std::nullopt},
                {"QEL_PROGRESS", std::nullopt}};
    }
    ProcessResult confirm(std::vector<std::string> args, const std::string& answer) {
        return qel(std::move(args), answer, {{"QEL_CONFIRM", "1"}});
    }

    // Serves a manifest and the files of the packages.
    void serve(const std::vector<TestPackage>& pkgs) {
        srv.set("/manifest.json", serverManifest(pkgs));
        for (const TestPackage& p : pkgs)
            for (const TestFile& f : p.files) srv.set("/plugins/" + f.name, f.content);
    }
    void record(const std::vector<qor::pkg::InstalledEntry>& list) {
        ASSERT_TRUE(qor::pkg::writeFile(qelDir + "/installed.json", qor::pkg::installedText(list)));
    }
    std::vector<qor::pkg::InstalledEntry> installed() {
        setenv("QEL_SOURCES", (qelDir + "/sources.list").c_str(), 1);
        return qor::pkg::loadInstalled();
    }
    void put(const std::string& name, const std::string& content) {
        ASSERT_TRUE(qor::pkg::writeFile(plugins + "/" + name, content));
    }
    std::string file(const std::string& name) { return readText(plugins + "/" + name); }
    size_t pluginRequests() {
        size_t n = 0;
        for (const std::string& p : srv.paths()) n += p.rfind("/plugins/", 0) == 0;
        return n;
    }
};

}  // namespace qel::testing
