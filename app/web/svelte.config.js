// Svelte 5 reads TypeScript in components without a preprocessor.
export default {};
