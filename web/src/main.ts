// Entry: theme-init.js has already taken any launch code or pairing token out of the address.
import './app.css';
import { mount } from 'svelte';
import App from './App.svelte';
import { takeLaunch } from './lib/auth';

const launch = takeLaunch();
const target = document.getElementById('app')!;
target.textContent = '';
mount(App, { target, props: { launch } });
