// A developer session wired to the fakes without a sign-in: the account's
// GrandSlam client, an anisette provider that the fake anisette server knows,
// and the developer-services fake as the services base.
#pragma once

#include "apple_world.hpp"
#include "fake_developer.hpp"
#include "tandril/dev/developer_session.hpp"

namespace tandril_test {

struct DevWorld {
  AppleWorld world;
  fakes::apple::FakeDeveloperServices dev;

  tandril::dev::DeveloperSession session() {
    vz::http::ClientOptions o;
    o.title_case_headers = true;
    o.extra_anchors.push_back(fakes::apple::test_ca().ca_pem);
    auto gs = std::make_shared<tandril::auth::grandslam::GrandSlam>();
    gs->client_info = world.anisette.client_info;
    gs->user_agent = world.anisette.user_agent;
    gs->http = *vz::http::Client::create(o);
    tandril::dev::DeveloperSession s;
    s.token.token = dev.with_state([](auto& st) { return st.token; });
    s.adsid = dev.with_state([](auto& st) { return st.adsid; });
    s.grandslam = gs;
    tandril::anisette::AnisettePart part;
    part.provider = std::make_shared<tandril::anisette::LockedProvider>(world.provider());
    s.anisette = std::make_shared<tandril::dev::developer_session::SharedAnisette>(std::move(part));
    s.services_base = dev.base_url();
    return s;
  }
};

}  // namespace tandril_test
