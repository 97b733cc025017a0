"use strict";
// Placeholder until the page is built: shows the kit version from the state route.
fetch("state", { cache: "no-store" })
  .then((answer) => answer.json())
  .then((state) => {
    const message = document.getElementById("message");
    message.textContent = "Kit " + state.version + " is ready.";
    message.hidden = false;
  });
