// The object type of the project's JSON documents: keys stay in the order they were inserted (so
// records write their fields in declaration order and files keep the order they were read in),
// and every key is found through a hash index, so reading an object of n keys costs O(n), not the
// O(n^2) of a scanned list. A duplicate key keeps its first position and takes the last value.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quelt::vadrel::encoding::json {

namespace detail {

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace detail

// Satisfies what nlohmann::basic_json needs of its object type. It is a vector of the entries (in
// insertion order) beside an index from key to position; only the map operations below change
// it, so the two never disagree.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class IndexedMap : public std::vector<std::pair<const Key, T>, Allocator> {
 public:
  using key_type = Key;
  using mapped_type = T;
  using Container = std::vector<std::pair<const Key, T>, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using value_type = typename Container::value_type;
  using key_compare = std::equal_to<>;

  IndexedMap() noexcept(noexcept(Container())) : Container{} {}
  explicit IndexedMap(const Allocator& alloc) : Container{alloc} {}
  template <class It>
  IndexedMap(It first, It last, const Allocator& alloc = Allocator()) : Container{alloc} {
    insert(first, last);
  }
  IndexedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
      : Container{alloc} {
    insert(init.begin(), init.end());
  }
  // Positions do not change when the entries are copied or moved, so the index goes along.
  IndexedMap(const IndexedMap&) = default;
  IndexedMap(IndexedMap&& other) noexcept
      : Container(std::move(static_cast<Container&>(other))), index_(std::move(other.index_)) {
    other.clear();
  }
  IndexedMap& operator=(const IndexedMap&) = default;
  IndexedMap& operator=(IndexedMap&& other) noexcept {
    if (this != &other) {
      Container::operator=(std::move(static_cast<Container&>(other)));
      index_ = std::move(other.index_);
      other.clear();
    }
    return *this;
  }

  template <class K>
  std::pair<iterator, bool> emplace(K&& key, T&& t) {
    if (auto it = find(key); it != this->end()) return {it, false};
    Container::emplace_back(std::forward<K>(key), std::forward<T>(t));
    try {
      index_.emplace(this->back().first, this->size() - 1);
    } catch (...) {
      Container::pop_back();
      throw;
    }
    return {std::prev(this->end()), true};
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](K&& key) const {
    return at(std::forward<K>(key));
  }

  template <class K>
  T& at(const K& key) {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }
  template <class K>
  const T& at(const K& key) const {
    auto it = find(key);
    if (it == this->end()) throw std::out_of_range("key not found");
    return it->second;
  }

  template <class K>
  iterator find(const K& key) {
    auto at = index_.find(view(key));
    return at == index_.end() ? this->end() : this->begin() + at->second;
  }
  template <class K>
  const_iterator find(const K& key) const {
    auto at = index_.find(view(key));
    return at == index_.end() ? this->end() : this->begin() + at->second;
  }
  template <class K>
  size_type count(const K& key) const {
    return index_.find(view(key)) == index_.end() ? 0 : 1;
  }

  template <class K, std::enable_if_t<!std::is_convertible_v<K, const_iterator>, int> = 0>
  size_type erase(const K& key) {
    auto it = find(key);
    if (it == this->end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    if (first == last) return first;
    const auto offset = static_cast<size_type>(std::distance(this->begin(), first));
    const auto count = static_cast<size_type>(std::distance(first, last));
    for (auto it = first; it != last; ++it) index_.erase(index_.find(view(it->first)));
    // Keys are const and cannot be moved over; the entries after the gap are rebuilt in place.
    for (auto it = first; std::next(it, static_cast<std::ptrdiff_t>(count)) != this->end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, static_cast<std::ptrdiff_t>(count)))};
    }
    Container::resize(this->size() - count);
    for (size_type i = offset; i < this->size(); ++i)
      index_.find(view(Container::operator[](i).first))->second = i;
    return this->begin() + static_cast<std::ptrdiff_t>(offset);
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    return emplace(value.first, T(value.second));
  }
  template <class It,
            class = std::enable_if_t<std::is_convertible_v<
                typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
  void insert(It first, It last) {
    for (auto it = first; it != last; ++it) insert(*it);
  }

  void clear() noexcept {
    Container::clear();
    index_.clear();
  }

 private:
  template <class K>
  static std::string_view view(const K& key) {
    static_assert(std::is_convertible_v<const K&, std::string_view>, "keys are texts");
    return std::string_view(key);
  }

  std::unordered_map<Key, size_type, detail::KeyHash, detail::KeyEqual> index_;
};

}  // namespace quelt::vadrel::encoding::json
