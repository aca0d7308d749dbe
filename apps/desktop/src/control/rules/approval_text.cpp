/*
 * Builds the text a person reads before approving an inspection: introduction, project, folder,
 * command line and boundary. Both paths go through `visible_path_text`, and arguments are quoted
 * for reading only; the action's own argv stays unchanged.
 */
#include "control/rules/approval_text.hpp"

#include <algorithm>

#include "control/rules/action_texts.hpp"
#include "control/rules/text_rules.hpp"

namespace corvel::control {

std::string quote_for_display(std::string_view argument) {
  if (argument.empty()) return {};
  // Explicit ASCII ranges keep the result independent of the locale. Bytes of non-ASCII UTF-8
  // characters are not plain, so such an argument gets quotes.
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._/:=@").find(c) != std::string_view::npos;
  };
  if (std::all_of(argument.begin(), argument.end(), plain)) return std::string(argument);
  std::string shown = "\"";
  for (char c : argument) {
    // For example, the argument a"b is shown as "a\"b", while src/main.cpp is returned bare above.
    if (c == '"') shown += '\\';
    shown += c;
  }
  shown += '"';
  return shown;
}

std::string terminal_confirmation_text(const PendingTerminalAction& action) {
  std::string command;
  for (std::size_t i = 0; i < action.argv.size(); ++i) {
    if (i > 0) command += ' ';
    command += quote_for_display(action.argv[i]);
  }
  std::string text;
  text += action_texts::kTerminalDialogIntro;
  text += "\n\n";
  text += action_texts::kTerminalDialogProject;
  text += visible_path_text(action.project_root.native());
  text += '\n';
  text += action_texts::kTerminalDialogFolder;
  text += visible_path_text(action.working_directory.native());
  text += "\n\n";
  text += action_texts::kTerminalDialogCommand;
  text += '\n';
  text += command;
  text += "\n\n";
  text += action_texts::kTerminalDialogBoundary;
  return text;
}

}  // namespace corvel::control
