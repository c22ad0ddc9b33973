// JSON of the agent: what zsnctl prints with --json, what the daemon and its
// clients exchange on the socket, and what image metadata is stored as. The
// values are nlohmann::json; these two helpers put its errors in the
// agent's terms.
#ifndef ZSN_AGENT_JSON_H
#define ZSN_AGENT_JSON_H

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zsn::agent {

using Json = nlohmann::json;

// Parses `text`; throws AgentError for malformed JSON, invalid UTF-8 and
// numbers out of range (the library refuses all three).
Json parse_json(std::string_view text);

// One line (indent -1) or indented text. Invalid UTF-8 in a string (the
// output of a command, say) is replaced, never passed on raw.
std::string json_text(const Json &j, int indent = -1);

} // namespace zsn::agent

#endif
