// Checked from the shell by rhai_run: the result's debug form is printed.
fn answer(x) { x * 2 }

let parts = "a,b".split(",");
[answer(21), `${parts[1]}!`, #{k: 1.5}]
