// Line icons of the navigation tabs and buttons, drawn on a 24-unit grid in the text colour.

import { trusted } from "./text.js";

const PATHS = {
  home: "M3 11.5 12 4l9 7.5M5.5 9.5V20h5v-6h3v6h5V9.5",
  graphics: "M3 5h18v11H3zM8 20h8M12 16v4M7 12l3-3 2.5 2.5L15 8l2 2",
  performance: "M4 17a8 8 0 1 1 16 0M12 17l4-5M7 17h.01M17 17h.01",
  controls: "M7 9h10a4 4 0 0 1 3.9 4.9l-.7 3a2.3 2.3 0 0 1-4 .9L14.5 16h-5l-1.7 1.8a2.3 2.3 0 0 1-4-.9l-.7-3A4 4 0 0 1 7 9zM8 12v3M6.5 13.5h3M15.5 13h.01M17.5 14.5h.01",
  game: "M6 3h9l4 4v14H6zM15 3v4h4M9 12h7M9 16h5",
  achievements: "M8 4h8v5a4 4 0 0 1-8 0zM8 6H5a3 3 0 0 0 3 4M16 6h3a3 3 0 0 1-3 4M12 13v4M8.5 20h7M10 17h4",
  system: "M12 8.5a3.5 3.5 0 1 1 0 7 3.5 3.5 0 0 1 0-7zM12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 18.7l2.1-2.1M16.6 7.4l2.1-2.1",
  search: "M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM15.5 15.5 20 20",
  play: "M8 5.5v13l10.5-6.5z",
  stop: "M7 7h10v10H7z",
  folder: "M3 6.5h6l2 2h10V19H3z",
};

// The icon of that name as inline SVG (hidden from assistive technology); none for unknown names.
export function icon(name, className = "icon") {
  const path = PATHS[name];
  if (!path) return trusted("");
  return trusted(
    `<svg class="${className}" viewBox="0 0 24 24" aria-hidden="true" focusable="false">` +
      `<path d="${path}"/></svg>`,
  );
}

export function hasIcon(name) {
  return Object.prototype.hasOwnProperty.call(PATHS, name);
}
