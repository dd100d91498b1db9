// Registered devices.
#include "tandril/dev/devices.hpp"

#include "tandril/error.hpp"
#include "tandril/util/plist_record.hpp"
#include "vz/log.hpp"

namespace tandril::dev::devices {
namespace {
namespace ds = developer_session;

vz::Result<std::vector<DeveloperDevice>> read_devices(const vz::Plist& value) {
  return util::plist::read_list<DeveloperDevice>(value, &read_developer_device);
}

// The first SideloadError along the chain, from the outside in.
const vz::Error* first_sideload_error(const vz::Error& e) { return e.find<SideloadError>(); }

}  // namespace

// Only deviceNumber is required, as ensure_device_registered compares it. A device without a name,
// id or status still reads; a missing deviceNumber makes VZ_TRY return the error.
vz::Result<DeveloperDevice> read_developer_device(const vz::Plist& value) {
  VZ_TRY(auto r, util::plist::RecordReader::open(value, "DeveloperDevice"));
  DeveloperDevice d;
  VZ_TRY(d.name, r.optional_string("name"));
  VZ_TRY(d.device_id, r.optional_string("deviceId"));
  VZ_TRY(d.device_number, r.string("deviceNumber"));
  VZ_TRY(d.status, r.optional_string("status"));
  return d;
}

vz::Task<vz::Result<std::vector<DeveloperDevice>>> list_devices(const DeveloperSession& session,
                                                                const DeveloperTeam& team,
                                                                std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  auto devices = co_await ds::send_request_for_key<std::vector<DeveloperDevice>>(
      session, ds::developer_services_url(session, "listDevices", type), std::move(body), "devices", &read_devices);
  if (!devices) co_return wrap(devices.error(), "Failed to list developer devices");
  co_return std::move(devices).value();
}

vz::Task<vz::Result<DeveloperDevice>> add_device(const DeveloperSession& session, const DeveloperTeam& team,
                                                 std::string name, std::string udid,
                                                 std::optional<DeveloperDeviceType> type) {
  vz::PlistDict body;
  body.set("teamId", team.team_id);
  body.set("name", std::move(name));
  body.set("deviceNumber", std::move(udid));
  auto device = co_await ds::send_request_for_key<DeveloperDevice>(
      session, ds::developer_services_url(session, "addDevice", type), std::move(body), "device",
      &read_developer_device);
  // The server's error stays in the chain as the cause, below this text. ensure_device_registered
  // depends on finding it there.
  if (!device) co_return wrap(device.error(), "Failed to add developer device");
  co_return std::move(device).value();
}

// Ends in success whether the device was listed before, is added now, or is refused as already
// registered, so it can be called repeatedly. The name is used only for an add; a device already
// listed is not renamed.
vz::Task<vz::Status> ensure_device_registered(const DeveloperSession& session, const DeveloperTeam& team,
                                              std::string udid, std::string name,
                                              std::optional<DeveloperDeviceType> type) {
  auto listed = co_await list_devices(session, team, type);
  if (!listed) co_return std::move(listed).error();
  for (const DeveloperDevice& d : *listed) {
    // An exact comparison, letter case included. A device that is not matched here goes on to the
    // add below.
    if (d.device_number == udid) {
      vz::log::info(kLogTarget, "Device is a development device");
      co_return vz::ok();
    }
  }
  vz::log::info(kLogTarget, "Registering development device");
  auto added = co_await add_device(session, team, std::move(name), std::move(udid), type);
  if (added) co_return vz::ok();
  // add_device wraps its errors in a message, so the outermost error is not the one with the code;
  // the chain has to be searched.
  const vz::Error* first = first_sideload_error(added.error());
  if (first && first->is(SideloadError::DeveloperError)) {
    const ReportDetail* d = detail_of(*first);
    // Tests the code, not the text. This refusal means the goal is already met, for instance when
    // another client added the device after the list was read. An error without a code does not
    // match, as an empty optional differs from any number.
    if (d && d->code == kDeviceAlreadyRegistered) {
      vz::log::info(kLogTarget, "Device already registered on team");
      co_return vz::ok();
    }
  }
  // Any other failure goes back with its whole chain, including the message from add_device.
  co_return std::move(added).error();
}

}  // namespace tandril::dev::devices
