// Placeholder of the web interface's script.
"use strict";
document.documentElement.dataset.booted = "true";
