#pragma once

#include <any>
#include <memory>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

namespace quvo {

// StateRegistry holds at most one shared value per type for the application's lifetime.
class StateRegistry {
 public:
  // manage registers `value`; a second value of the same type is a programming error.
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    if (!values_.emplace(std::type_index(typeid(T)), std::move(value)).second) {
      throw std::logic_error("state registered twice");
    }
  }

  // get answers the registered value of type T, or null.
  template <typename T>
  T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::any_cast<const std::shared_ptr<T>&>(it->second).get();
  }

 private:
  std::unordered_map<std::type_index, std::any> values_;
};

}  // namespace quvo
