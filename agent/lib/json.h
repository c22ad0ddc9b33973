// A small JSON value: what zsnctl prints with --json, what the daemon and
// its clients exchange on the socket, and what image metadata is stored as.
// Integers are kept exactly (64-bit), other numbers as double.
#ifndef ZSN_AGENT_JSON_H
#define ZSN_AGENT_JSON_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zsn::agent {

class Json {
public:
	enum class Type { null, boolean, integer, number, string, array, object };
	using Array = std::vector<Json>;
	using Object = std::map<std::string, Json>;

	Json() = default;
	Json(std::nullptr_t) {}
	Json(bool b) : type_(Type::boolean), b_(b) {}
	Json(int v) : type_(Type::integer), i_(v) {}
	Json(long v) : type_(Type::integer), i_(v) {}
	Json(long long v) : type_(Type::integer), i_(v) {}
	Json(unsigned v) : type_(Type::integer), i_(v) {}
	Json(unsigned long v) : type_(Type::integer), i_((int64_t)v) {}
	Json(unsigned long long v) : type_(Type::integer), i_((int64_t)v) {}
	Json(double v) : type_(Type::number), d_(v) {}
	Json(const char *s) : type_(Type::string), s_(s) {}
	Json(std::string s) : type_(Type::string), s_(std::move(s)) {}
	Json(std::string_view s) : type_(Type::string), s_(s) {}
	Json(Array a) : type_(Type::array), a_(std::make_shared<Array>(std::move(a))) {}
	Json(Object o) : type_(Type::object), o_(std::make_shared<Object>(std::move(o))) {}

	static Json array() { return Json(Array{}); }
	static Json object() { return Json(Object{}); }

	Type type() const { return type_; }
	bool is_null() const { return type_ == Type::null; }
	bool is_object() const { return type_ == Type::object; }
	bool is_array() const { return type_ == Type::array; }
	bool is_string() const { return type_ == Type::string; }
	bool is_number() const { return type_ == Type::integer || type_ == Type::number; }

	// Typed access; throw AgentError on a type mismatch.
	bool as_bool() const;
	int64_t as_int() const;
	uint64_t as_u64() const { return (uint64_t)as_int(); }
	double as_double() const;
	const std::string &as_string() const;
	const Array &as_array() const;
	const Object &as_object() const;

	// Object access: [] inserts (makes this an object if null); at() and
	// get() look up without inserting.
	Json &operator[](const std::string &key);
	const Json &at(const std::string &key) const;   // throws when missing
	bool has(const std::string &key) const;
	// The member or `def` when missing or null.
	std::string get_string(const std::string &key, const std::string &def = "") const;
	int64_t get_int(const std::string &key, int64_t def = 0) const;
	bool get_bool(const std::string &key, bool def = false) const;

	void push_back(Json v);
	size_t size() const;

	std::string dump(int indent = -1) const;   // -1: one line
	static Json parse(std::string_view text);   // throws AgentError

private:
	void dump_to(std::string &out, int indent, int depth) const;
	Type type_ = Type::null;
	bool b_ = false;
	int64_t i_ = 0;
	double d_ = 0;
	std::string s_;
	std::shared_ptr<Array> a_;
	std::shared_ptr<Object> o_;
};

} // namespace zsn::agent

#endif
