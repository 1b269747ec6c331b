// Entry module of the page: mounts the interface into the element with id "app".
import { mount } from "svelte";
import "./app.css";
import App from "./components/App.svelte";

const target = document.getElementById("app");
if (target) mount(App, { target });
