// The plain-words rule of the window's main screens: none of these words may
// stand on the stage (the Help sheet is exempt).
export const FORBIDDEN = [
  /provision/i, /\bprofiles?\b/i, /certificate/i, /signing(?!\s+in\b)/i, /pairing/i, /sideload/i,
  /\bipa\b/i, /transfer via/i, /\busb\b/i, /driver/i, /\bdevice\b(?!\s+management)/i, /udid/i,
  /bundle id/i, /expire/i, /re-sign/i, /daemon/i, /heartbeat/i, /localhost/i, /\bport\b/i,
];

export const breaksRule = (text) => FORBIDDEN.filter((re) => re.test(text)).map(String);
