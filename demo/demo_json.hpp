// A small JSON value for the files varnolt simulate and varnolt demo write:
// objects keep their insertion order; numbers are written with 17
// significant digits (NaN and infinities as null).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace json {

class Value {
  public:
    Value() = default;
    Value(double x) : kind_(Number), num_(x) {}
    Value(int x) : kind_(Integer), int_(x) {}
    Value(int64_t x) : kind_(Integer), int_(x) {}
    Value(uint64_t x) : kind_(Integer), int_(static_cast<int64_t>(x)) {}
    Value(bool x) : kind_(Boolean), bool_(x) {}
    Value(const char *s) : kind_(String), str_(s) {}
    Value(std::string s) : kind_(String), str_(std::move(s)) {}
    // An object from key-value pairs.
    Value(std::initializer_list<std::pair<const char *, Value>> members) : kind_(Object)
    {
        for (const auto &m : members)
            obj_.emplace_back(m.first, m.second);
    }

    static Value array() { return Value(Array); }
    static Value object() { return Value(Object); }
    // An array of the given values.
    static Value list(std::initializer_list<Value> items)
    {
        Value v(Array);
        v.arr_.assign(items.begin(), items.end());
        return v;
    }
    static Value numbers(const double *x, int n)
    {
        Value v(Array);
        for (int i = 0; i < n; ++i)
            v.arr_.emplace_back(x[i]);
        return v;
    }

    void push_back(Value v) { arr_.push_back(std::move(v)); }
    Value &operator[](const std::string &key)
    {
        kind_ = Object;
        for (auto &m : obj_)
            if (m.first == key)
                return m.second;
        obj_.emplace_back(key, Value());
        return obj_.back().second;
    }

    std::string dump(int indent = 2) const
    {
        std::string out;
        write(out, indent, 0);
        return out;
    }

  private:
    enum Kind { Null, Boolean, Integer, Number, String, Array, Object };
    explicit Value(Kind k) : kind_(k) {}

    static void quote(std::string &out, const std::string &s)
    {
        out += '"';
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    }

    void write(std::string &out, int indent, int depth) const
    {
        auto newline = [&](int d) {
            out += '\n';
            out.append(static_cast<size_t>(indent) * d, ' ');
        };
        switch (kind_) {
        case Null: out += "null"; break;
        case Boolean: out += bool_ ? "true" : "false"; break;
        case Integer: out += std::to_string(int_); break;
        case Number:
            if (std::isfinite(num_)) {
                char b[32];
                std::snprintf(b, sizeof b, "%.17g", num_);
                out += b;
            } else {
                out += "null";
            }
            break;
        case String: quote(out, str_); break;
        case Array:
            if (arr_.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            for (size_t i = 0; i < arr_.size(); ++i) {
                if (i)
                    out += ',';
                newline(depth + 1);
                arr_[i].write(out, indent, depth + 1);
            }
            newline(depth);
            out += ']';
            break;
        case Object:
            if (obj_.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            for (size_t i = 0; i < obj_.size(); ++i) {
                if (i)
                    out += ',';
                newline(depth + 1);
                quote(out, obj_[i].first);
                out += ": ";
                obj_[i].second.write(out, indent, depth + 1);
            }
            newline(depth);
            out += '}';
            break;
        }
    }

    Kind kind_ = Null;
    bool bool_ = false;
    int64_t int_ = 0;
    double num_ = 0;
    std::string str_;
    std::vector<Value> arr_;
    std::vector<std::pair<std::string, Value>> obj_;
};

} // namespace json
