import { defineConfig } from 'vite';

// The built page is served by `inktex serve`; during `npm run dev` the API calls go to a
// server started beside it on the default port.
export default defineConfig({
  base: './',
  build: { outDir: 'dist', emptyOutDir: true },
  server: { proxy: { '/api': 'http://127.0.0.1:8080' } },
});
