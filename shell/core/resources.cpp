/*
 * Keeps shared objects under numeric identifiers, so that a page can refer to them and close them.
 * Each entry holds its object without its static type, next to a type_index that lookups must
 * match. resource_table() gives the application's table, which the resources plugin creates at
 * init and its close command uses. A second plugin answers the version command.
 */
#include <shell/resources.hpp>

#include <utility>

namespace shell {

ResourceId ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> resource) {
  std::lock_guard lock(mutex_);
  // Identifiers are never reused while the table lives, so a page cannot close a newer
  // resource with an old identifier; skip zero and any identifier still taken after a wrap.
  while (next_ == 0 || entries_.contains(next_)) ++next_;
  const ResourceId id = next_++;
  entries_.emplace(id, Entry{type, std::move(resource)});
  return id;
}

std::shared_ptr<void> ResourceTable::get_erased(std::type_index type, ResourceId id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  // A wrong type looks the same as a missing identifier, so an object is not handed out as
  // something it is not.
  if (it == entries_.end() || it->second.type != type) return nullptr;
  return it->second.resource;
}

bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<void> released;  // destroyed after the lock is let go
  // Must stay declared after `released`: locals are destroyed in reverse order, and a resource
  // whose destructor uses this table would otherwise lock mutex_ twice.
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  released = std::move(it->second.resource);
  entries_.erase(it);
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ResourceTable& resource_table(const App& app) {
  app.manage<ResourceTable>();
  return app.state<ResourceTable>();
}

Plugin app_service() {
  Plugin plugin;
  plugin.name = "app";
  plugin.on_invoke = [](Invoke& call) {
    if (call.command != "version") return false;
    call.responder.resolve(call.app.context().package.version.to_string());
    return true;
  };
  return plugin;
}

Plugin resources_service() {
  Plugin plugin;
  plugin.name = "resources";
  plugin.init = [](App& app, const nlohmann::json*) -> std::expected<InitOutcome, std::string> {
    resource_table(app);
    return InitOutcome::proceed();
  };
  plugin.on_invoke = [](Invoke& call) {
    // False means the command is not handled here; a rejected call still returns true.
    if (call.command != "close") return false;
    const auto rid = call.arg_u32("rid");
    if (!rid) {
      call.responder.reject(rid.error());
    } else if (!resource_table(call.app).close(*rid)) {
      call.responder.reject("resource not found");
    } else {
      call.responder.resolve(nullptr);
    }
    return true;
  };
  return plugin;
}

}  // namespace shell
