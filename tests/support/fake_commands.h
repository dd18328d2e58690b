#pragma once
// A command runner for tests: records every line and answers with a scripted exit status,
// optionally doing something first (making the file a copy command would make, say).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command_shell.h"

class FakeCommands : public platform::CommandRunner {
 public:
  // Called for each line; returns the exit status. The default succeeds and does nothing.
  std::function<int(std::string_view)> on_run = [](std::string_view) { return 0; };
  std::vector<std::string> lines;
  std::vector<std::vector<platform::HeldFile>> pins_of_lines;  // held for each line
  std::vector<std::filesystem::path> kept_apart;
  // The board's key that board_key() gives: none by default, as for a board whose key cannot be
  // had (pkzip then works on the archive as on any).
  std::optional<pkzip::BoardKey> key;

  void keep_apart(const std::filesystem::path& archive) override { kept_apart.push_back(archive); }

  const pkzip::BoardKey* board_key(const std::filesystem::path&) override {
    return key ? &*key : nullptr;
  }

  int run(std::string_view line) override {
    lines.emplace_back(line);
    pins_of_lines.push_back(held());
    return on_run(line);
  }
};
