#include "experiments/fcs/json_tree_reader.h"

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace tyvo {
namespace {

using nlohmann::json;

// Builds the tree from the parser's events, keeping the text of a failure
// instead of throwing it, and notes the first repeated top-level key.
class TreeBuilder final : public nlohmann::json_sax<json> {
 public:
  explicit TreeBuilder(json& root) : root_(root) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) override { return add(value); }
  bool string(string_t& value) override { return add(value); }
  bool binary(binary_t& value) override { return add(std::move(value)); }  // never met in JSON text

  bool start_object(std::size_t /*elements*/) override {
    open_.push_back(&place(json::value_t::object));
    return true;
  }
  bool key(string_t& name) override {
    if (open_.size() == 1 && repeated_.empty() && !top_level_keys_.insert(name).second) repeated_ = name;
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) override {
    open_.push_back(&place(json::value_t::array));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const json::exception& error) override {
    message_ = error.what();
    return false;
  }

  const std::string& message() const { return message_; }
  const std::string& repeated() const { return repeated_; }

 private:
  // The value's place: the root, the end of the open array, or the member just named.
  json& place(json value) {
    if (open_.empty()) return root_ = std::move(value);
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return container.back();
    }
    return *member_ = std::move(value);
  }
  bool add(json value) {
    place(std::move(value));
    return true;
  }

  json& root_;
  std::vector<json*> open_;  // the arrays and objects entered and not yet left, outermost first
  json* member_ = nullptr;
  std::set<std::string> top_level_keys_;
  std::string repeated_;
  std::string message_;
};

}  // namespace

Result<nlohmann::json, std::string> read_json_tree(std::string_view text, std::string* repeated_key) {
  json root;
  TreeBuilder builder(root);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) {
    return Err(builder.message().empty() ? std::string("invalid JSON") : builder.message());
  }
  if (repeated_key != nullptr) *repeated_key = builder.repeated();
  return root;
}

}  // namespace tyvo
