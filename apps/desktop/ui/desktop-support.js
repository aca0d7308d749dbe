// Placeholder of the support page's script.
"use strict";
