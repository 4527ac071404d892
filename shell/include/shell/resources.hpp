// The resource table: native objects that pages refer to by a numeric identifier (the updater's
// update records and downloaded packages), and the two core command sets every page-facing
// build offers: "app" ("version") and "resources" ("close").
//
// Threads: every member of ResourceTable may be called from any thread (one lock). The table is
// managed state of the application (resource_table() creates it on first use) and lives as long
// as the application; it shares ownership of each resource until the resource is closed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

#include <shell/builder.hpp>

namespace shell {

using ResourceId = std::uint32_t;

class ResourceTable {
public:
  template <class T>
  ResourceId add(std::shared_ptr<T> resource) {
    return add_erased(typeid(T), std::shared_ptr<void>(std::move(resource)));
  }
  // Null when there is no resource `id` or it is not a T.
  template <class T>
  std::shared_ptr<T> get(ResourceId id) const {
    return std::static_pointer_cast<T>(get_erased(typeid(T), id));
  }
  // Drops the table's share of resource `id`; false when there is none.
  bool close(ResourceId id);
  std::size_t size() const;

private:
  ResourceId add_erased(std::type_index type, std::shared_ptr<void> resource);
  std::shared_ptr<void> get_erased(std::type_index type, ResourceId id) const;

  struct Entry {
    std::type_index type;
    std::shared_ptr<void> resource;
  };
  mutable std::mutex mutex_;
  std::map<ResourceId, Entry> entries_;
  ResourceId next_ = 1;
};

// The application's table (any thread; created on first use).
ResourceTable& resource_table(const App& app);

// "app": "version" answers the package version as text ("0.1.7").
Plugin app_service();
// "resources": "close" ({"rid": integer}) releases an entry of the resource table; an unknown
// identifier is rejected with "resource not found".
Plugin resources_service();

}  // namespace shell
