// The developer-services fake with its assets (certificates, profiles) and a
// signing key kept in memory, and the sideloaders that sign against them: for
// the tests and the benchmarks of the sign pipeline.
#pragma once

#include <algorithm>
#include <memory>
#include <string>

#include "../tandril/dev_world.hpp"
#include "../tandril/memory_storage.hpp"
#include "fake_developer_assets.hpp"
#include "tandril/sideload/sideloader.hpp"

namespace tandril_test {

struct SignWorld {
  DevWorld w;
  fakes::apple::FakeDeveloperAssets assets{w.dev};
  std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();

  // A sideloader of the machine named `machine` whose key is `storage`'s.
  tandril::sideload::Sideloader sideloader(const std::string& machine,
                                           tandril::sideload::MaxCertsBehavior behavior =
                                               tandril::sideload::MaxCertsBehavior::error(),
                                           tandril::sideload::TeamSelection selection = {}) {
    return tandril::sideload::SideloaderBuilder(w.session(), "someone@example.com")
        .machine_name(machine)
        .key_storage(storage)
        .max_certs_behavior(std::move(behavior))
        .team_selection(selection)
        .build();
  }
  // The requests for `action` the fake has had.
  size_t calls(const std::string& action) {
    auto all = w.dev.calls();
    return size_t(std::count_if(all.begin(), all.end(), [&](const auto& c) { return c.action == action; }));
  }
};

}  // namespace tandril_test
