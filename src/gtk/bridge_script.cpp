#include "gtk/bridge_script.h"

#include <string>

#include "gtk/event_channel.h"

namespace lumaxo::gtk {
namespace {

std::string jsString(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The script with the names it shares with the shell put in at /*NAMES*/.
std::string withNames(std::string_view script) {
  const std::string names =
      "const BRIDGE_HANDLER = " + jsString(kBridgeHandler) +
      ";\n  const TIMING_HANDLER = " + jsString(kTimingReportHandler) +
      ";\n  const REPORT_STALLS_OVER_MS = " + std::to_string(kReportStallsOverMs) +
      ";\n  const DELIVER_FUNCTION = " + jsString(kDeliverFunction) + ";";
  std::string out(script);
  constexpr std::string_view kMarker = "/*NAMES*/";
  out.replace(out.find(kMarker), kMarker.size(), names);
  return out;
}

}  // namespace

// Calls go out as {method, args} with the arguments as one JSON text, and the
// result comes back as JSON text: parsing JSON in the page is far cheaper than
// building script values in the shell. The readiness message tells the shell
// that the page's own modules have run (and subscribed), so events held back
// until then are not dropped for want of subscribers.
std::string_view BridgeScript() {
  static const std::string kScript = withNames(R"JS((() => {
  "use strict";
  /*NAMES*/
  if (window.lumaxo !== undefined) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers[BRIDGE_HANDLER];
  if (!channel) return;
  const post = (message) => channel.postMessage(message);

  const toError = (reason) => {
    if (reason instanceof Error) return reason;
    if (reason && typeof reason.message === "string") return new Error(reason.message);
    return new Error(String(reason));
  };

  function call(method, ...args) {
    let text;
    try {
      text = JSON.stringify(args);
    } catch (e) {
      return Promise.reject(toError(e));
    }
    return post({ method: String(method), args: text }).then(
      (result) => (typeof result === "string" && result !== "" ? JSON.parse(result) : undefined),
      (reason) => { throw toError(reason); });
  }

  const subscribers = new Map();
  function on(name, handler) {
    if (typeof handler !== "function") throw new TypeError("lumaxo.on: the handler is not a function");
    const key = String(name);
    let list = subscribers.get(key);
    if (list === undefined) {
      list = [];
      subscribers.set(key, list);
    }
    list.push(handler);
    return () => {
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function dispatch(name, args) {
    const list = subscribers.get(name);
    if (list === undefined) return;
    for (const handler of list.slice()) {
      try {
        handler(...args);
      } catch (e) {
        console.error(e);
      }
    }
  }

  // Each item is one event, ["name", args], in the order they were emitted.
  function deliver(items) {
    for (const item of items) dispatch(item[0], item[1]);
  }

  const api = { call, on };
  // Present only when the shell asked for timing reports (off by default).
  const timing = handlers[TIMING_HANDLER];
  if (timing) {
    api.reportStored = (records, handlerMs, decodeMs) =>
      timing.postMessage([Number(records), Number(handlerMs) || 0, Number(decodeMs) || 0]);
    // A timer that runs late shows how long the page's thread was busy.
    const period = 10;
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      const late = now - last - period;
      last = now;
      if (late > REPORT_STALLS_OVER_MS) timing.postMessage(Math.round(late));
      setTimeout(tick, period);
    };
    setTimeout(tick, period);
  }

  Object.defineProperty(window, "lumaxo", { value: Object.freeze(api), enumerable: true });
  Object.defineProperty(window, DELIVER_FUNCTION, { value: deliver });

  const ready = () => { post({ ready: true }).catch(() => {}); };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, { once: true });
  } else {
    ready();
  }
})();
)JS");
  return kScript;
}

}  // namespace lumaxo::gtk
