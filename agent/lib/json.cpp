/*
 * Reads JSON text into a tree of values by recursive descent, gives typed access to it and writes
 * it back as text. Parsing moves one cursor forward, with a method for each kind of value, and the
 * first fault ends it through fail with the byte offset. Arrays and objects sit behind shared
 * pointers and are cloned before a write when something else holds them too. The accessors refuse
 * a wrong type, while the get_ methods put a default in place of a missing or null member.
 */
#include "json.h"

#include "errors.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zsn::agent {

namespace {

[[noreturn]] void type_error(const char *want)
{
	fail(std::string("JSON: expected ") + want, Exit::failed);
}

// Bytes are taken as unsigned so that those from 0x80 up, the parts of UTF-8 sequences, pass
// through unchanged; as signed chars they would compare below 0x20 and be escaped.
void escape(std::string &out, const std::string &s)
{
	out += '"';
	for (unsigned char c : s) {
		switch (c) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		case '\b': out += "\\b"; break;
		case '\f': out += "\\f"; break;
		default:
			if (c < 0x20) {
				char buf[8];
				std::snprintf(buf, sizeof(buf), "\\u%04x", c);
				out += buf;
			} else {
				out += (char)c;
			}
		}
	}
	out += '"';
}

class Parser {
public:
	explicit Parser(std::string_view t) : t_(t) {}

	Json document()
	{
		Json v = value(0);
		ws();
		if (p_ != t_.size())
			error("trailing characters");
		return v;
	}

private:
	[[noreturn]] void error(const char *what)
	{
		fail(std::string("JSON: ") + what + " at offset " + std::to_string(p_), Exit::failed);
	}

	void ws()
	{
		while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r'))
			p_++;
	}

	bool eat(char c)
	{
		ws();
		if (p_ < t_.size() && t_[p_] == c) {
			p_++;
			return true;
		}
		return false;
	}

	void expect(char c)
	{
		if (!eat(c)) {
			char msg[32];
			std::snprintf(msg, sizeof(msg), "expected '%c'", c);
			error(msg);
		}
	}

	bool word(const char *w)
	{
		size_t n = std::strlen(w);
		if (t_.substr(p_, n) == w) {
			p_ += n;
			return true;
		}
		return false;
	}

	// Depth counts the containers around this value. The limit bounds the recursion through object
	// and array, so deeply nested input ends in an error rather than a stack overflow.
	Json value(int depth)
	{
		if (depth > 64)
			error("nesting too deep");
		ws();
		if (p_ >= t_.size())
			error("unexpected end");
		char c = t_[p_];
		if (c == '{')
			return object(depth);
		if (c == '[')
			return array(depth);
		if (c == '"')
			return Json(string());
		if (word("true"))
			return Json(true);
		if (word("false"))
			return Json(false);
		if (word("null"))
			return Json();
		return number();
	}

	Json object(int depth)
	{
		expect('{');
		Json::Object o;
		if (eat('}'))
			return Json(std::move(o));
		do {
			ws();
			if (p_ >= t_.size() || t_[p_] != '"')
				error("expected a member name");
			std::string k = string();
			expect(':');
			// A repeated name overwrites the earlier value, so the last one wins.
			o[k] = value(depth + 1);
		} while (eat(','));
		expect('}');
		return Json(std::move(o));
	}

	Json array(int depth)
	{
		expect('[');
		Json::Array a;
		if (eat(']'))
			return Json(std::move(a));
		do
			a.push_back(value(depth + 1));
		while (eat(','));
		expect(']');
		return Json(std::move(a));
	}

	unsigned hex4()
	{
		if (p_ + 4 > t_.size())
			error("short \\u escape");
		unsigned v = 0;
		for (int i = 0; i < 4; i++) {
			char c = t_[p_++];
			v <<= 4;
			if (c >= '0' && c <= '9')
				v |= (unsigned)(c - '0');
			else if (c >= 'a' && c <= 'f')
				v |= (unsigned)(c - 'a' + 10);
			else if (c >= 'A' && c <= 'F')
				v |= (unsigned)(c - 'A' + 10);
			else
				error("bad \\u escape");
		}
		return v;
	}

	void utf8(std::string &out, unsigned cp)
	{
		if (cp < 0x80) {
			out += (char)cp;
		} else if (cp < 0x800) {
			out += (char)(0xC0 | (cp >> 6));
			out += (char)(0x80 | (cp & 0x3F));
		} else if (cp < 0x10000) {
			out += (char)(0xE0 | (cp >> 12));
			out += (char)(0x80 | ((cp >> 6) & 0x3F));
			out += (char)(0x80 | (cp & 0x3F));
		} else {
			out += (char)(0xF0 | (cp >> 18));
			out += (char)(0x80 | ((cp >> 12) & 0x3F));
			out += (char)(0x80 | ((cp >> 6) & 0x3F));
			out += (char)(0x80 | (cp & 0x3F));
		}
	}

	static bool valid_utf8(const std::string &s)
	{
		for (size_t i = 0; i < s.size();) {
			unsigned char c = (unsigned char)s[i];
			// n is the number of continuation bytes the lead byte calls for: 0 for ASCII, 1 to 3
			// for longer forms, 9 for a byte that cannot start a sequence.
			size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
			// Leads C0 and C1 could only spell ASCII in two bytes. A longer sequence must end
			// inside the string; for n of 0 the added 1 keeps that test from failing.
			if (n == 9 || (n && c < 0xC2) || i + n >= s.size() + (n ? 0 : 1))
				return false;
			unsigned cp = n ? c & (0x3F >> n) : c;
			for (size_t k = 1; k <= n; k++) {
				unsigned char d = (unsigned char)s[i + k];
				if ((d >> 6) != 2)
					return false;
				cp = cp << 6 | (d & 0x3F);
			}
			// Refuses code points written longer than needed, UTF-16 surrogates and values beyond
			// U+10FFFF.
			if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
				return false;
			i += n + 1;
		}
		return true;
	}

	std::string string()
	{
		p_++; // opening quote
		std::string out;
		while (true) {
			if (p_ >= t_.size())
				error("unterminated string");
			char c = t_[p_++];
			if (c == '"') {
				if (!valid_utf8(out))
					error("invalid UTF-8 in a string");
				return out;
			}
			if ((unsigned char)c < 0x20)
				error("control character in string");
			if (c != '\\') {
				out += c;
				continue;
			}
			if (p_ >= t_.size())
				error("unterminated escape");
			char e = t_[p_++];
			switch (e) {
			case '"': out += '"'; break;
			case '\\': out += '\\'; break;
			case '/': out += '/'; break;
			case 'b': out += '\b'; break;
			case 'f': out += '\f'; break;
			case 'n': out += '\n'; break;
			case 'r': out += '\r'; break;
			case 't': out += '\t'; break;
			case 'u': {
				unsigned cp = hex4();
				if (cp >= 0xD800 && cp < 0xDC00 && word("\\u")) {
					unsigned lo = hex4();
					if (lo < 0xDC00 || lo > 0xDFFF)
						error("bad surrogate pair");
					cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
				}
				utf8(out, cp);
				break;
			}
			default: error("bad escape");
			}
		}
	}

	Json number()
	{
		size_t start = p_;
		if (p_ < t_.size() && t_[p_] == '-')
			p_++;
		bool frac = false;
		size_t digits = 0;
		// Collects loosely and leaves the exact form to strtoll and strtod: 1.2.3 is taken whole
		// and then fails as a bad number. A sign counts only after a point or exponent, so 1-2
		// stops at the minus.
		while (p_ < t_.size()) {
			char c = t_[p_];
			if (c >= '0' && c <= '9') {
				digits++;
			} else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && frac)) {
				frac = true;
			} else {
				break;
			}
			p_++;
		}
		if (!digits)
			error("unexpected character");
		std::string s(t_.substr(start, p_ - start));
		// Whole numbers stay exact integers as long as they fit; 9223372036854775808 is one too
		// big, sets errno and goes on to be read as a double.
		if (!frac) {
			errno = 0;
			char *end = nullptr;
			long long v = std::strtoll(s.c_str(), &end, 10);
			if (errno == 0 && end && *end == 0)
				return Json(v);
		}
		char *end = nullptr;
		errno = 0;
		double d = std::strtod(s.c_str(), &end);
		if (!end || *end)
			error("bad number");
		if (errno == ERANGE || !std::isfinite(d))
			error("number out of range");
		return Json(d);
	}

	std::string_view t_;
	size_t p_ = 0;
};

} // namespace

bool Json::as_bool() const
{
	if (type_ != Type::boolean)
		type_error("a boolean");
	return b_;
}

// A number written with a point or exponent still counts when it is whole: 2e3 gives 2000, 2.5 is
// refused.
int64_t Json::as_int() const
{
	if (type_ == Type::integer)
		return i_;
	if (type_ == Type::number && std::floor(d_) == d_)
		return (int64_t)d_;
	type_error("an integer");
}

double Json::as_double() const
{
	if (type_ == Type::integer)
		return (double)i_;
	if (type_ == Type::number)
		return d_;
	type_error("a number");
}

const std::string &Json::as_string() const
{
	if (type_ != Type::string)
		type_error("a string");
	return s_;
}

const Json::Array &Json::as_array() const
{
	if (type_ != Type::array)
		type_error("an array");
	return *a_;
}

const Json::Object &Json::as_object() const
{
	if (type_ != Type::object)
		type_error("an object");
	return *o_;
}

Json &Json::operator[](const std::string &key)
{
	if (type_ == Type::null) {
		type_ = Type::object;
		o_ = std::make_shared<Object>();
	}
	if (type_ != Type::object)
		type_error("an object");
	// Copies may share this object, so it is cloned before the caller gets a reference to write
	// through. The clone is one level deep; nested containers are cloned in turn when they are
	// written.
	if (o_.use_count() > 1)
		o_ = std::make_shared<Object>(*o_);
	return (*o_)[key];
}

const Json &Json::at(const std::string &key) const
{
	const Object &o = as_object();
	auto it = o.find(key);
	if (it == o.end())
		fail("JSON: missing member \"" + key + "\"");
	return it->second;
}

// A null member counts as absent, and a value that is not an object has no members rather than
// raising an error.
bool Json::has(const std::string &key) const
{
	return type_ == Type::object && o_->count(key) && !o_->at(key).is_null();
}

std::string Json::get_string(const std::string &key, const std::string &def) const
{
	return has(key) ? at(key).as_string() : def;
}

// The default covers only absence: with {"n":null}, get_int("n", 5) returns 5, but with {"n":"x"}
// it raises a type error.
int64_t Json::get_int(const std::string &key, int64_t def) const
{
	return has(key) ? at(key).as_int() : def;
}

bool Json::get_bool(const std::string &key, bool def) const
{
	return has(key) ? at(key).as_bool() : def;
}

void Json::push_back(Json v)
{
	if (type_ == Type::null) {
		type_ = Type::array;
		a_ = std::make_shared<Array>();
	}
	if (type_ != Type::array)
		type_error("an array");
	if (a_.use_count() > 1)
		a_ = std::make_shared<Array>(*a_);
	a_->push_back(std::move(v));
}

size_t Json::size() const
{
	if (type_ == Type::array)
		return a_->size();
	if (type_ == Type::object)
		return o_->size();
	return 0;
}

// A negative indent gives one line. Otherwise each element starts a new line, indented by its
// depth, and empty containers stay as [] and {}.
void Json::dump_to(std::string &out, int indent, int depth) const
{
	auto newline = [&](int d) {
		if (indent < 0)
			return;
		out += '\n';
		out.append((size_t)(indent * d), ' ');
	};
	switch (type_) {
	case Type::null: out += "null"; break;
	case Type::boolean: out += b_ ? "true" : "false"; break;
	case Type::integer: out += std::to_string(i_); break;
	case Type::number: {
		if (!std::isfinite(d_)) {
			out += "null";
			break;
		}
		char buf[32];
		std::snprintf(buf, sizeof(buf), "%.6g", d_);
		out += buf;
		break;
	}
	case Type::string: escape(out, s_); break;
	case Type::array: {
		out += '[';
		bool first = true;
		for (const Json &v : *a_) {
			if (!first)
				out += ',';
			first = false;
			newline(depth + 1);
			v.dump_to(out, indent, depth + 1);
		}
		if (!a_->empty())
			newline(depth);
		out += ']';
		break;
	}
	case Type::object: {
		out += '{';
		bool first = true;
		for (const auto &kv : *o_) {
			if (!first)
				out += ',';
			first = false;
			newline(depth + 1);
			escape(out, kv.first);
			out += indent < 0 ? ":" : ": ";
			kv.second.dump_to(out, indent, depth + 1);
		}
		if (!o_->empty())
			newline(depth);
		out += '}';
		break;
	}
	}
}

std::string Json::dump(int indent) const
{
	std::string out;
	dump_to(out, indent, 0);
	return out;
}

Json Json::parse(std::string_view text)
{
	return Parser(text).document();
}

} // namespace zsn::agent
