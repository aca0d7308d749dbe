#pragma once
// Objects registered by type, at most one per type, living as long as the application.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <typeindex>
#include <typeinfo>

namespace corvel::shell {

class StateMap {
 public:
  // Registering a second object of one type is a fatal error naming the type.
  template <class T>
  void put(std::shared_ptr<T> object) {
    auto [it, inserted] = objects_.try_emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted) {
      std::fprintf(stderr, "state for type '%s' is already being managed\n", typeid(T).name());
      std::fflush(stderr);
      std::_Exit(101);
    }
  }

  // The object registered for T, or nullptr.
  template <class T>
  T* find() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // The object registered for T; a missing one is a fatal error naming the type.
  template <class T>
  T& get() const {
    if (T* object = find<T>()) return *object;
    std::fprintf(stderr, "state for type '%s' is not managed\n", typeid(T).name());
    std::fflush(stderr);
    std::_Exit(101);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace corvel::shell
