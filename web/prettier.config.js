// The page's formatter, set to the style the page was written in: double quotes, semicolons,
// two-space indents, trailing commas, and lines up to 140 columns (the width at which
// formatting the existing files changes the fewest lines).
export default {
  printWidth: 140,
  trailingComma: "all",
  plugins: ["prettier-plugin-svelte"],
  overrides: [{ files: "*.svelte", options: { parser: "svelte" } }],
};
