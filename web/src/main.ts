// Entry module of the page: mounts the interface into the element with id "app".
import { mount } from "svelte";
import "./app.css";
import "./pages.css";
import App from "./components/App.svelte";
import { adoptToken } from "./lib/bridge";

// The first load's address carries the access token: it moves into the origin's session
// storage before anything else reads the address.
adoptToken(window);

const target = document.getElementById("app");
if (target) mount(App, { target });
