// Front-end build: the page's files go to dist/, which the back end's build embeds
// Brotli-compressed. The development server listens on loopback port 5173.
import { svelte } from "@sveltejs/vite-plugin-svelte";
import { defineConfig } from "vite";

export default defineConfig({
  base: "/",
  plugins: [svelte()],
  // Unit tests mount components with Svelte's browser runtime.
  resolve: process.env.VITEST ? { conditions: ["browser"] } : undefined,
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
    // The settings' rules are shared with the back end from the configuration folder.
    fs: { allow: [".", "../config"] },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    // The first test of a file compiles its components; on a loaded machine that alone can
    // take longer than the default 5 s.
    testTimeout: 30000,
    hookTimeout: 30000,
    // Dates are computed in the local time zone: the tests run in a named one.
    env: { TZ: "Europe/Berlin" },
  },
} as never);
