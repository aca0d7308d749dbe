// The virtual machine's routes on the fake hosted API: standing answers for an account that has
// not bought a pass (loaded into the fake API's defaults), and builders of machine records.

export const CHECKOUT_URL = "https://checkout.example.test/pay/cs_1";
export const SCREEN_URL = "https://screen.example.test/vm/1";

// The pass on sale, with every value the panel shows.
export const OFFER = {
  name: "Corvel VM Pass", priceLabel: "$9.99 one time", purchasable: true, providers: { web: true },
  accessDays: 30, activeHours: 40, storageGb: 5, retentionDays: 30,
};

// A GET /machines answer: an account that may buy a pass, changed by the patch.
export function machineRecord(patch = {}) {
  return {
    enabled: true, entitled: false, license: null, offer: OFFER, machine: null,
    actions: { provision: false, open: false, suspend: false, purchase: true, resumePurchase: false },
    purchasePending: false, agent: { enabled: true, confirmations: true },
    ...patch,
  };
}

// A bought pass, changed by the patch.
export function passRecord(patch = {}) {
  return {
    purchased: true, entitled: true, status: "active", activeHours: 40, activeHoursUsed: 12.5, activeHoursRemaining: 27.5,
    expiresAt: "2026-02-14T12:00:00Z", retentionUntil: "2026-03-16T12:00:00Z", ...patch,
  };
}

export const MACHINE_DEFAULTS = {
  "GET /machines": { status: 200, body: machineRecord() },
  "POST /machines": { status: 200, body: { ok: true, machine: { state: "creating", region: "fra" } } },
  "POST /machines/suspend": { status: 200, body: { ok: true } },
  "POST /machines/session": { status: 200, body: { url: SCREEN_URL } },
  "POST /machines/checkout": { status: 200, body: { url: CHECKOUT_URL } },
  "POST /machines/checkout/sync": { status: 200, body: { ok: true } },
};
