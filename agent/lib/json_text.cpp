/*
 * Wraps parsing so that library exceptions leave through fail, and dumping so that invalid UTF-8
 * yields U+FFFD instead of throwing.
 */
#include "json.h"

#include "errors.h"

namespace zsn::agent {

Json parse_json(std::string_view text)
{
	try {
		return Json::parse(text);
	} catch (const Json::exception &e) {
		fail(std::string("JSON: ") + e.what(), Exit::failed, EINVAL);
	}
}

std::string json_text(const Json &j, int indent)
{
	return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

} // namespace zsn::agent
