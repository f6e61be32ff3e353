fn main(name, greeting) { `${greeting}, ${name}` }
