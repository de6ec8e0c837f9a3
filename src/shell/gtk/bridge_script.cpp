/*
 * Holds the page-side half of the bridge as one script text. The script installs itself once per
 * page, and only when the shell's "lumaxo" message handler exists. It then exposes a frozen
 * window.lumaxo with call and on. call posts the method name with its arguments as one JSON text,
 * and parses a non-empty string reply as JSON. on keeps handlers per event name and returns a
 * function that unsubscribes. The shell runs __lumaxoDeliver with a list of items: an item tagged
 * with a string dispatches at once, while numeric tags rebuild one large event on a stack before
 * it is dispatched.
 */
#include "shell/gtk/bridge_script.h"

namespace lumaxo::shell::gtk {

// Calls go out as {method, args} with the arguments as one JSON text, and the
// result comes back as JSON text: parsing JSON in the page is far cheaper than
// building script values in the shell. The readiness message tells the shell
// that the page's own modules have run (and subscribed), so events held back
// until then are not dropped for want of subscribers.
std::string_view BridgeScript() {
  // A raw string literal has static storage, so every call returns a view of the same text with no
  // allocation. Inside the script, dispatch walks a copy of the handler list, so unsubscribing
  // from a handler is harmless, and a handler that throws is logged without stopping the rest.
  // Step items that arrive with no Begin (tag 1) before them are skipped. Example: ["x"] as tag 1,
  // then [2,0],[2,0],[3,[1,2]],[7],[7] builds B=[1,2], pushes B into A, then dispatches "x" with
  // A=[[1,2]], so each handler gets [1,2].
  static constexpr std::string_view script = R"JS((() => {
  "use strict";
  if (window.lumaxo !== undefined) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.lumaxo;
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

  // A large event arrives as building steps over several scripts.
  let building = null;
  function attach(value) {
    const stack = building.stack;
    if (stack.length === 0) {
      const name = building.name;
      building = null;
      dispatch(name, value);
      return;
    }
    const parent = stack[stack.length - 1];
    if (parent.kind === 0) {
      parent.value.push(value);
    } else {
      parent.value[parent.key] = value;
      parent.key = undefined;
    }
  }

  function deliver(items) {
    for (const item of items) {
      const tag = item[0];
      if (typeof tag === "string") {
        dispatch(tag, item[1]);
        continue;
      }
      if (tag === 1) {
        building = { name: item[1], stack: [] };
        continue;
      }
      if (building === null) continue;
      const stack = building.stack;
      const top = stack[stack.length - 1];
      switch (tag) {
        case 2:
          stack.push({ kind: item[1], value: item[1] === 0 ? [] : item[1] === 1 ? {} : "", key: undefined });
          break;
        case 3:
          for (const element of item[1]) top.value.push(element);
          break;
        case 4:
          Object.assign(top.value, item[1]);
          break;
        case 5:
          top.key = item[1];
          break;
        case 6:
          top.value += item[1];
          break;
        case 7:
          stack.pop();
          attach(top.value);
          break;
      }
    }
  }

  const api = { call, on };
  // Present only when the shell asked for timing reports (off by default).
  const timing = handlers.lumaxoTiming;
  if (timing) {
    api.reportStored = (records, handlerMs) =>
      timing.postMessage([Number(records), Number(handlerMs) || 0]);
  }

  Object.defineProperty(window, "lumaxo", { value: Object.freeze(api), enumerable: true });
  Object.defineProperty(window, "__lumaxoDeliver", { value: deliver });

  const ready = () => { post({ ready: true }).catch(() => {}); };
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", ready, { once: true });
  } else {
    ready();
  }
})();
)JS";
  return script;
}

}  // namespace lumaxo::shell::gtk
