#pragma once
// Every fixed text of the MCP client, in one place. "{}" marks where a value goes.

namespace corvel::mcp::texts {

// Configuration folder.
inline constexpr const char* kUnknownPath = "unknown path";
// The path of mcp.json in place of {}.
inline constexpr const char* kConfigTooLarge = "The MCP configuration {} is larger than 4 MiB, the most Corvel reads.";

// Starting a server.
inline constexpr const char* kCouldNotStart = "Could not start {}: {}";
inline constexpr const char* kNoStdin = "The MCP server did not provide stdin.";
inline constexpr const char* kNoStdout = "The MCP server did not provide stdout.";

// Sending and requests.
inline constexpr const char* kSendStopped = "The MCP server has been stopped.";
inline constexpr const char* kNoInputStream = "The MCP server has no input stream.";
inline constexpr const char* kWriteFailed = "write failed: {}";
inline constexpr const char* kStoppedDuring = "The MCP server was stopped during {}.";
inline constexpr const char* kTimedOutDuring = "The MCP server timed out during {}.";
inline constexpr const char* kExitedDuring = "The MCP server exited during {}.";
inline constexpr const char* kProtocolLimitDuring = "The MCP server exceeded the protocol limit during {}.";
inline constexpr const char* kReadFailed = "{} read failed: {}";
inline constexpr const char* kReplyError = "{}: {}";
inline constexpr const char* kUnknownError = "unknown error";

// Registry and tool calls.
inline constexpr const char* kNoServerCalled = "No MCP server called \"{}\" in mcp.json.";
inline constexpr const char* kNotServerToolName = "\"{}\" is not a server__tool name.";
inline constexpr const char* kNotConnected = "{} is not connected.";
inline constexpr const char* kNoSuchTool = "{} does not offer a tool called {}.";
inline constexpr const char* kToolReportedError = "The tool reported an error: {}";

// Output cap.
inline constexpr const char* kTruncatedSuffix = "\n[output truncated]";

}  // namespace corvel::mcp::texts
