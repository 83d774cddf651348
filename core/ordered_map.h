#pragma once

// A map that iterates in insertion order, for collections whose files keep
// the order in which entries arrived.

#include <QHash>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace quorbel {

template <typename V>
class OrderedMap {
public:
    using Entry = std::pair<QString, V>;

    // Inserts or replaces; a replaced entry keeps its position. Do not pass a
    // key that lives inside the value being moved in: the order in which the
    // two arguments are built is unspecified.
    V &insert(QString key, V value) {
        if (auto it = _index.constFind(key); it != _index.cend()) {
            _entries[size_t(*it)].second = std::move(value);
            return _entries[size_t(*it)].second;
        }
        _index.insert(key, qsizetype(_entries.size()));
        _entries.emplace_back(std::move(key), std::move(value));
        return _entries.back().second;
    }

    bool remove(const QString &key) {
        auto it = _index.constFind(key);
        if (it == _index.cend())
            return false;
        const qsizetype at = *it;
        _entries.erase(_entries.begin() + at);
        _index.erase(it);
        for (auto i = size_t(at); i < _entries.size(); ++i)
            _index[_entries[i].first] = qsizetype(i);
        return true;
    }

    V *find(const QString &key) {
        auto it = _index.constFind(key);
        return it == _index.cend() ? nullptr : &_entries[size_t(*it)].second;
    }
    const V *find(const QString &key) const {
        auto it = _index.constFind(key);
        return it == _index.cend() ? nullptr : &_entries[size_t(*it)].second;
    }
    bool contains(const QString &key) const { return _index.contains(key); }
    qsizetype size() const { return qsizetype(_entries.size()); }
    bool isEmpty() const { return _entries.empty(); }
    void clear() {
        _entries.clear();
        _index.clear();
    }

    auto begin() { return _entries.begin(); }
    auto end() { return _entries.end(); }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

private:
    std::vector<Entry> _entries;
    QHash<QString, qsizetype> _index;
};

} // namespace quorbel
