#include "document.h"

#include <unordered_set>

#include <nlohmann/json.hpp>

namespace config::detail {
namespace {

// Builds Nodes on a stack; each open object keeps a set of its keys to refuse duplicates.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    bool null() override { return put(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Kind::Bool;
        n.boolean = v;
        return put(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.kind = Node::Kind::Integer;
        n.integer = v;
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Kind::Integer;
        if (v > static_cast<number_unsigned_t>(INT64_MAX)) {
            n.integerTooLarge = true;
            n.integer = INT64_MAX;
        } else {
            n.integer = static_cast<std::int64_t>(v);
        }
        return put(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) override {
        Node n;
        n.kind = Node::Kind::Float;
        n.number = v;
        return put(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::Kind::String;
        n.text = std::move(v);
        return put(std::move(n));
    }
    bool binary(binary_t&) override { return put(Node{}); }
    bool start_object(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Object;
        open_.push_back({std::move(n), {}, {}});
        return true;
    }
    bool key(string_t& k) override {
        Open& top = open_.back();
        if (!top.keys.insert(k).second) {
            duplicate_ = pathOf(k);
            return false;
        }
        top.pendingKey = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        Node n;
        n.kind = Node::Kind::Array;
        open_.push_back({std::move(n), {}, {}});
        return true;
    }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        error_ = ex.what();
        return false;
    }

    ParsedDocument result(bool parsed) {
        ParsedDocument out;
        if (!duplicate_.empty()) {
            out.error = duplicate_ + ": key given twice";
        } else if (!parsed || !done_) {
            out.error = error_.empty() ? "not a JSON document" : error_;
        } else {
            out.ok = true;
            out.root = std::move(root_);
        }
        return out;
    }

  private:
    struct Open {
        Node node;
        std::unordered_set<std::string> keys;
        std::string pendingKey;
    };

    bool put(Node n) {
        if (open_.empty()) {
            root_ = std::move(n);
            done_ = true;
            return true;
        }
        Open& top = open_.back();
        if (top.node.kind == Node::Kind::Object) {
            top.node.members.push_back(Member{std::move(top.pendingKey), std::move(n)});
        } else {
            top.node.items.push_back(std::move(n));
        }
        return true;
    }
    bool close() {
        Node n = std::move(open_.back().node);
        open_.pop_back();
        return put(std::move(n));
    }
    std::string pathOf(const std::string& k) const {
        std::string path;
        for (const Open& o : open_) {
            if (&o == &open_.back()) break;
            if (!path.empty()) path += '.';
            path += o.node.kind == Node::Kind::Object ? o.pendingKey : "[]";
        }
        if (!path.empty()) path += '.';
        return path + k;
    }

    std::vector<Open> open_;
    Node root_;
    bool done_ = false;
    std::string error_;
    std::string duplicate_;
};

}  // namespace

ParsedDocument parseDocument(std::string_view text) {
    TreeBuilder builder;
    bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, true);
    return builder.result(parsed);
}

const char* kindName(Node::Kind kind) {
    switch (kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return "a boolean";
        case Node::Kind::Integer:
            return "an integer";
        case Node::Kind::Float:
            return "a number with a fraction";
        case Node::Kind::String:
            return "a string";
        case Node::Kind::Array:
            return "a list";
        case Node::Kind::Object:
            return "an object";
    }
    return "?";
}

}  // namespace config::detail
