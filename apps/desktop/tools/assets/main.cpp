// corvel-assets: the asset build step of the desktop program.
//
//   corvel-assets table    --desktop <dir> --settings <settings.json> --out <asset_table.cpp>
//   corvel-assets manifest --desktop <dir> --settings <settings.json> --out-dir <dir> [--set NAME=VALUE]...
//   corvel-assets config   --template <config.template.js> --settings <settings.json> --out <config.js>
//                          [--set NAME=VALUE]...
//
// <dir> is the desktop program's folder (apps/desktop); the settings file is the JSON object
// that the build writes from its settings (see README.md). Exit status 0 on success, 1 with a
// message on standard error otherwise.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "asset_build.hpp"
#include "lib/policy.hpp"

namespace {

using corvel::assets::Settings;

// Turns a command line into one of three outputs: a rendered configuration script, the C++ source
// of the asset table, or a folder of served files with a manifest. main gathers the options as
// name and value pairs, and load_settings reads, overrides and checks the settings before the
// command is looked at. The config command needs only its template and returns before build_assets
// runs; table and manifest share that build and differ in what they write from it. Errors leave
// through failed or usage, which print to standard error and supply the exit status.
struct Options {
  std::string command;
  std::map<std::string, std::string> values;
  std::vector<std::string> overrides;
};

int usage() {
  std::cerr << "usage: corvel-assets table --desktop <dir> --settings <file> --out <file>\n"
               "       corvel-assets manifest --desktop <dir> --settings <file> --out-dir <dir> [--set NAME=VALUE]...\n"
               "       corvel-assets config --template <file> --settings <file> --out <file> [--set NAME=VALUE]...\n";
  return 2;
}

int failed(const std::string& message) {
  std::cerr << "corvel-assets: " << message << "\n";
  return 1;
}

// Binary mode keeps the line endings of the generated text as they are on every platform, and an
// existing file is replaced whole.
bool write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  // Closing flushes the buffer, so the state returned below also covers a write that fails only at
  // the end, for example on a full disk.
  file.close();
  return static_cast<bool>(file);
}

// The overrides are laid over the file's values in command-line order, and only the result is
// checked. An override can therefore replace an unusable value from the file, and has to pass the
// same checks itself.
tl::expected<Settings, std::string> load_settings(const Options& options) {
  const auto path = options.values.find("--settings");
  if (path == options.values.end()) return tl::unexpected(std::string("--settings is missing"));
  std::ifstream file(path->second, std::ios::binary);
  if (!file) return tl::unexpected("cannot read " + path->second);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto settings = corvel::assets::read_settings(text);
  if (!settings) return tl::unexpected(path->second + ": " + settings.error());
  for (const auto& item : options.overrides) {
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c" and "A=" sets it to the empty
    // string.
    const auto equals = item.find('=');
    if (equals == std::string::npos) return tl::unexpected("--set needs NAME=VALUE: " + item);
    (*settings)[item.substr(0, equals)] = item.substr(equals + 1);
  }
  if (auto checked = corvel::assets::check_settings(*settings); !checked) return tl::unexpected(checked.error());
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Options options;
  options.command = argv[1];
  // Names and values come in pairs after the command, hence the step of two; a last name without a
  // value gives the usage text. Names are not checked here, so an unknown one is stored and then
  // has no effect.
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    const std::string name = argv[i];
    if (name == "--set") {
      options.overrides.emplace_back(argv[i + 1]);
    } else {
      // A repeated option keeps its last value, whereas each --set is kept and applied in turn.
      options.values[name] = argv[i + 1];
    }
  }
  // Gives a pointer into options.values, which stays valid because the map is not changed after
  // the loop above. Null means that the option was not given.
  auto need = [&](const char* name) -> const std::string* {
    const auto found = options.values.find(name);
    return found == options.values.end() ? nullptr : &found->second;
  };

  // Done for every command, so a settings error is reported ahead of a missing output option or an
  // unknown command.
  auto settings = load_settings(options);
  if (!settings) return failed(settings.error());

  if (options.command == "config") {
    const auto* template_path = need("--template");
    const auto* out = need("--out");
    if (template_path == nullptr || out == nullptr) return usage();
    std::ifstream file(*template_path, std::ios::binary);
    if (!file) return failed("cannot read " + *template_path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The values land inside string literals of a script, so they need JavaScript escaping and not
    // the HTML kind.
    auto written = corvel::assets::render_template(text, *settings, corvel::assets::Escape::javascript_string);
    if (!written) return failed(*template_path + ": " + written.error());
    if (!write_text(*out, *written)) return failed("cannot write " + *out);
    return 0;
  }

  const auto* desktop = need("--desktop");
  if (desktop == nullptr) return usage();
  auto built = corvel::assets::build_assets(*desktop, *settings);
  if (!built) return failed(built.error());

  if (options.command == "table") {
    const auto* out = need("--out");
    if (out == nullptr) return usage();
    if (!write_text(*out, corvel::assets::emit_table_source(*built))) return failed("cannot write " + *out);
    return 0;
  }
  if (options.command == "manifest") {
    const auto* out_dir = need("--out-dir");
    if (out_dir == nullptr) return usage();
    // Taken from the settings after the overrides, so "--set API_URL=..." reaches the policy too.
    const auto policy = corvel::security_policy(corvel::assets::api_origin(*settings));
    if (auto written = corvel::assets::write_manifest(*built, *out_dir, policy); !written) {
      return failed(written.error());
    }
    return 0;
  }
  return usage();
}
