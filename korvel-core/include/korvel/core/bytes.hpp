#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace korvel_core {

// An immutable, shared sequence of bytes: task inputs and outputs, signal payloads, the initial
// input and the encoded snapshot. Copies share the underlying storage, which is never modified,
// so a Bytes value may be handed to other threads freely.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data)
      : data_(data.empty() ? nullptr : std::make_shared<const std::string>(std::move(data))) {}
  static Bytes copy_of(std::span<const std::uint8_t> data) {
    return Bytes(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  static Bytes copy_of(std::string_view data) { return Bytes(std::string(data)); }

  const std::uint8_t* data() const {
    return data_ ? reinterpret_cast<const std::uint8_t*>(data_->data()) : nullptr;
  }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return data_ ? std::string_view(*data_) : std::string_view(); }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }

  // Content equality: two buffers with the same bytes are equal whether or not they share storage.
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> data_;
};

}  // namespace korvel_core
