// Runs before the page's inline script so that its refusal is seen.
window.violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  window.violations.push(e.effectiveDirective || e.violatedDirective);
});
